#pragma once

#include "engine/FirmwareFile.h"
#include "runs/RunReport.h"

#include <QString>
#include <optional>

class ORVCOrvaneDevice;

// What a file would do to a device, from what the device told a scan (its type, firmware
// and hardware versions), before anything is asked on its upgrade port. The checks are the
// engine's own (compareSet); an upgrade reads the device again and decides for good.
// Pure.
DeviceFacts scannedPlan(std::optional<quint32> type, std::optional<quint32> firmware,
                        std::optional<quint32> hardware, const orvane::FileIdentification& file);
DeviceFacts scannedPlan(const ORVCOrvaneDevice& device, const orvane::FileIdentification& file);

// The plan as one line before Start: "3.10 → 3.11", "already at 3.11", "downgrade 3.13 →
// 3.12", "not for this device: file is for type 1.3, device is 18.3", "not for this
// device: <reason>"; "versions not read" when the device did not tell them.
QString planLine(const DeviceFacts& plan);

// The plan in one word, as the fleet table shows it: "upgrade", "current", "downgrade",
// "incompatible"; empty when not known.
QString planWord(DeviceRelation relation);

// A device the file fits (the checks accept it) that does not run the file's version: what
// "Select outdated" picks. A downgrade the checks accept counts too.
bool outdated(const DeviceFacts& plan);

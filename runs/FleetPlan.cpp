/*
 * Turns what a scan read from a device into a plan for one firmware file, then shows that plan.
 * scannedPlan always copies the file's type and version into the facts. Only when the device told
 * both its type and its firmware version does it mark them read and let the engine's compareSet,
 * aimed at the network check, give the relation and the reason. planLine, planWord and outdated
 * read nothing but those facts.
 */
#include "runs/FleetPlan.h"

#include "discovery/ORVCOrvaneDevice.h"
#include "engine/VersionChecks.h"

using orvane::proto::kNoVersion;
using orvane::proto::versionText;

DeviceFacts scannedPlan(std::optional<quint32> type, std::optional<quint32> firmware,
                        std::optional<quint32> hardware, const orvane::FileIdentification& file) {
  DeviceFacts facts;
  facts.fileType = file.fileFirmwareType;
  facts.fileVersion = file.fileFirmwareVersion;
  // Without both values the plan stays unread, with only the file's side filled, and planLine says
  // "versions not read"; a missing hardware version alone still runs the check, as kNoVersion.
  if (!type || !firmware) return facts;
  facts.read = true;
  facts.type = qint32(*type);
  facts.from = qint32(*firmware);
  facts.hardware = hardware ? qint32(*hardware) : kNoVersion;
  VersionSet set;
  set.deviceFirmwareType = facts.type;
  set.deviceFirmwareVersion = facts.from;
  set.deviceHardwareVersion = facts.hardware;
  ORVCRoVivazava::storeFileIdentification(set, file);
  const orvane::engine::SetComparison c = orvane::engine::compareSet(set, orvane::engine::CheckTarget::Network);
  facts.relation = relationOf(c.relation);
  facts.reason = c.reason;
  return facts;
}

DeviceFacts scannedPlan(const ORVCOrvaneDevice& device, const orvane::FileIdentification& file) {
  return scannedPlan(device.typeNumber(), device.fwVersionNumber(), device.hwVersionNumber(), file);
}

QString planLine(const DeviceFacts& plan) {
  if (!plan.read || plan.relation == DeviceRelation::NotChecked) return QStringLiteral("versions not read");
  if (plan.relation != DeviceRelation::Incompatible) return relationText(plan);
  // A type mismatch is named with both types; compareSet's own reason is shown only when the types
  // agree.
  if (plan.type != plan.fileType)
    return QStringLiteral("not for this device: file is for type ") + versionText(plan.fileType) +
           QStringLiteral(", device is ") + versionText(plan.type);
  return QStringLiteral("not for this device: ") + plan.reason;
}

QString planWord(DeviceRelation relation) {
  switch (relation) {
    case DeviceRelation::Upgrade: return QStringLiteral("upgrade");
    case DeviceRelation::Same: return QStringLiteral("current");
    case DeviceRelation::Downgrade: return QStringLiteral("downgrade");
    case DeviceRelation::Incompatible: return QStringLiteral("incompatible");
    case DeviceRelation::NotChecked: break;
  }
  // NotChecked falls through to an empty word.
  return QString();
}

bool outdated(const DeviceFacts& plan) {
  return plan.relation == DeviceRelation::Upgrade || plan.relation == DeviceRelation::Downgrade;
}

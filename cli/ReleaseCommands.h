#pragma once

#include "runs/ReleaseVerification.h"

#include <QDateTime>
#include <QString>

#include <optional>

struct StoredFirmware;

// The release policy on the command line: each file checked once, before any device is
// contacted; what is not signed is said on standard error.

// Checks `file` (into `signature`). Returns the refusal line when the policy refuses it
// (the caller ends the run with exit 5 and prints it); otherwise says on standard error
// that a file is not signed ("unsigned file: ...") and returns an empty text.
QString checkRelease(ReleaseVerifier& verifier, const StoredFirmware& file, FileSignature& signature);

// --make-manifest DIR: writes DIR/release.json from the .bin, .bi2 and .web files in DIR
// (each read with the firmware loader) for the product and channel given. An earlier
// manifest in DIR must be of the same product and channel (a folder holds one product's
// releases; else nothing is written); its notes are kept unless `notes` is given. The
// sequence is the larger of the earlier one plus 1 and the current Unix time. Returns the
// exit code.
struct ManifestRequest {
  QString directory;
  QString product, channel;      // both required
  std::optional<QString> notes;  // nullopt: the earlier manifest's notes, else none
  QDateTime expires;             // invalid: kManifestLifetimeDays from now
};
inline constexpr qint64 kManifestLifetimeDays = 365;
int runMakeManifest(const ManifestRequest& request);

#pragma once

#include "runs/ReleaseVerification.h"

#include <QString>

struct StoredFirmware;

// The release policy on the command line: each file checked once, before any device is
// contacted; what is not signed is said on standard error.

// Checks `file` (into `signature`). Returns the refusal line when the policy refuses it
// (the caller ends the run with exit 5 and prints it); otherwise says on standard error
// that a file is not signed ("unsigned file: ...") and returns an empty text.
QString checkRelease(ReleaseVerifier& verifier, const StoredFirmware& file, FileSignature& signature);

// --make-manifest DIR: writes DIR/release.json from the .bin, .bi2 and .web files in DIR
// (each read with the firmware loader), keeping the product, channel and notes of an
// earlier manifest there; the sequence is the larger of the earlier one plus 1 and the
// current Unix time. Returns the exit code.
int runMakeManifest(const QString& directory);

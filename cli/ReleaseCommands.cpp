/*
 * Writes a release folder's manifest and checks firmware files against the release policy.
 * runMakeManifest checks the folder, reads any earlier manifest for its product, channel, notes
 * and sequence, then lists the folder's firmware files through the firmware store. It reads the
 * new text back before writing it atomically, so nothing is written unless every step passes.
 * checkRelease runs the verifier on one file and either returns the refusal line or prints any
 * warning line itself.
 */
#include "cli/ReleaseCommands.h"

#include "common/AtomicFile.h"
#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "common/Utilsfunctions.h"
#include "runs/ExitCodes.h"
#include "runs/FirmwareStore.h"
#include "runs/ReleaseManifest.h"
#include "runs/RunReport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

using orvane::FirmwareKind;

namespace {

// Logs at error level under "runMakeManifest", with the caller's line from __LINE__.
void logError(int line, const QString& text) {
  writeLogEntry(QStringLiteral("ReleaseCommands"), line, QStringLiteral("runMakeManifest"), UseConfiguredOutputs,
                LogLevelError, text);
}

// Only the name's ending decides the kind, case-sensitively: "a.BIN" is not matched and its file
// is skipped like any other.
std::optional<FirmwareKind> kindOfName(const QString& name) {
  if (name.endsWith(QLatin1String(".bin"))) return FirmwareKind::Bin;
  if (name.endsWith(QLatin1String(".bi2"))) return FirmwareKind::Bi2;
  if (name.endsWith(QLatin1String(".web"))) return FirmwareKind::Web;
  return std::nullopt;
}

// The earlier manifest of the folder, when there is a readable one.
std::optional<ReleaseManifest> earlierManifest(const QString& path) {
  // A missing file, one the bounded read refuses (non-empty problem text), or one the reader
  // refuses all count as no earlier manifest, so no product check, notes or sequence come from it.
  QByteArray text;
  if (!QFileInfo::exists(path) ||
      !orvane::readBoundedRegularFile(path, kManifestMaxBytes, QStringLiteral("a manifest"), text).isEmpty())
    return std::nullopt;
  auto read = readReleaseManifest(text);
  if (auto* manifest = std::get_if<ReleaseManifest>(&read)) return *manifest;
  return std::nullopt;
}

}  // namespace

QString checkRelease(ReleaseVerifier& verifier, const StoredFirmware& file, FileSignature& signature) {
  // A refused file's line is returned unprinted for the caller to print. An accepted file's line,
  // when not empty, is printed here.
  signature = verifier.check(file);
  const QString line = signatureLine(file.path, signature, verifier.policy());
  if (refusedByPolicy(signature, verifier.policy())) return line;
  if (!line.isEmpty()) printProgramError(line);
  return {};
}

// The manifest's entries for the folder's firmware files, by name; false (said) when one is
// refused.
static bool addFolderFiles(const QString& dir, ReleaseManifest& manifest) {
  FirmwareStore store;
  // QDir::Name sorts the names, so the manifest's entries follow name order.
  for (const QString& name : QDir(dir).entryList(QDir::Files, QDir::Name)) {
    const std::optional<FirmwareKind> kind = kindOfName(name);
    if (!kind) continue;
    const FirmwareLoadResult loaded = store.load(dir + u'/' + name, *kind);
    // The first refused file stops the listing, and runMakeManifest then writes nothing.
    if (!loaded) {
      // Gives, for example, "dir/a.bin: reason (detail)", without the parentheses when the detail
      // is empty.
      const QString text = QStringLiteral("%1/%2: %3").arg(dir, name, loaded.refusal.text) +
                           (loaded.refusal.detail.isEmpty() ? QString() : QStringLiteral(" (") + loaded.refusal.detail + u')');
      logError(__LINE__, text);
      printProgramError(text);
      return false;
    }
    manifest.files.append(manifestFileOf(*loaded.file));
  }
  return true;
}

int runMakeManifest(const ManifestRequest& request) {
  const QString dir = QDir::cleanPath(request.directory);
  if (!QFileInfo(dir).isDir()) {
    printProgramError(QStringLiteral("--make-manifest %1: not a folder").arg(dir));
    return kExitRefused;
  }
  const QString path = dir + u'/' + QLatin1String(kManifestFileName);
  const std::optional<ReleaseManifest> earlier = earlierManifest(path);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  if (earlier && (earlier->product != request.product || earlier->channel != request.channel)) {
    printProgramError(QStringLiteral("--make-manifest %1: %2 is for product \"%3\" channel \"%4\", not \"%5\" \"%6\": "
                                     "a folder holds the releases of one product's channel; use another folder")
                          .arg(dir, path, printableText(earlier->product), printableText(earlier->channel),
                               printableText(request.product), printableText(request.channel)));
    return kExitRefused;
  }
  ReleaseManifest manifest;
  manifest.product = request.product;
  manifest.channel = request.channel;
  // --notes wins, even when empty; otherwise the earlier notes, else none.
  manifest.notes = request.notes ? *request.notes : earlier ? earlier->notes : QString();
  // The sequence never goes back. With an earlier 1700000100 and now at 1700000000, it is
  // 1700000101; with no earlier manifest, it is now's seconds.
  manifest.sequence = std::max(earlier ? earlier->sequence + 1 : 0, now.toSecsSinceEpoch());
  // Rebuilding from whole seconds drops the milliseconds, so issued and the default expiry are
  // whole seconds.
  manifest.issued = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
  manifest.expires = request.expires.isValid() ? request.expires : manifest.issued.addDays(kManifestLifetimeDays);
  // Refuses an --expires equal to or before issued; the default, 365 days later, always passes.
  if (manifest.expires <= manifest.issued) {
    printProgramError(QStringLiteral("--make-manifest %1: --expires %2 is not after now (%3)")
                          .arg(dir, manifest.expires.toString(Qt::ISODate), manifest.issued.toString(Qt::ISODate)));
    return kExitRefused;
  }
  // A refused firmware file ends the run with its own exit code, unlike an empty folder.
  if (!addFolderFiles(dir, manifest)) return kExitFileRefused;
  if (manifest.files.isEmpty()) {
    printProgramError(QStringLiteral("--make-manifest %1: no .bin, .bi2 or .web file in the folder").arg(dir));
    return kExitRefused;
  }
  const QByteArray text = releaseManifestText(manifest);
  // What is written must read back: a name the reader refuses ('..', too long) stops here.
  if (auto back = readReleaseManifest(text); const QString* why = std::get_if<QString>(&back)) {
    printProgramError(QStringLiteral("--make-manifest %1: the manifest would not be valid: %2").arg(dir, *why));
    return kExitFileRefused;
  }
  if (const QString problem = orvane::writeFileAtomically(path, text); !problem.isEmpty()) {
    const QString why = QStringLiteral("%1: cannot be written (%2)").arg(path, problem);
    logError(__LINE__, why);
    printProgramError(why);
    return kExitFailed;
  }
  printOutputLine(QStringLiteral("%1: %2 files, product %3, channel %4, sequence %5, expires %6")
                      .arg(path)
                      .arg(manifest.files.size())
                      .arg(manifest.product, manifest.channel)
                      .arg(manifest.sequence)
                      .arg(manifest.expires.toString(Qt::ISODate)));
  const QString signature = path + QStringLiteral(".minisig");
  // The manifest was just rewritten, so an existing signature file belongs to the earlier text.
  if (QFileInfo::exists(signature))
    printProgramError(QStringLiteral("%1 signs the earlier manifest: sign the new one").arg(signature));
  printOutputLine(QStringLiteral("Sign it with: minisign -S -m ") + path);
  return kExitDone;
}

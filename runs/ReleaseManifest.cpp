/*
 * Reads a release manifest from JSON text into a ReleaseManifest, writes one back out, and makes a
 * manifest entry from a stored firmware file. readReleaseManifest returns the first problem it
 * finds as a message. The top level and each file entry must carry exactly their known keys,
 * numbers must be whole and in range, texts bounded, times UTC in whole seconds, names plain and
 * digests lower-case hex. No name or digest may repeat. An entry's kind decides its keys: "web"
 * files have only name, kind, size and sha256, the other kinds also a firmware identification.
 */
#include "runs/ReleaseManifest.h"

#include "runs/FirmwareStore.h"
#include "runs/RunTypes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include <cmath>

using orvane::FileIdentification;
using orvane::FirmwareKind;
using orvane::proto::kNoVersion;
using orvane::proto::PackedVersion;

namespace {

// Each list is exact: every key in it is required, and no other key is allowed.
const QStringList kTopKeys{"schema", "product", "channel", "sequence", "issued", "expires", "notes", "files"};
const QStringList kWebKeys{"name", "kind", "size", "sha256"};
// The non-web kinds add five version fields to the web keys.
const QStringList kFirmwareKeys{"name", "kind", "size", "sha256", "type", "version", "minFirmware", "minHardware",
                                "maxHardware"};

// The first key of `object` that is not in `allowed`, or of `allowed` that it lacks.
QString keysProblem(const QJsonObject& object, const QStringList& allowed, const QString& where) {
  // Unknown keys are reported before missing ones; the key is cut to 40 characters in the message.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!allowed.contains(it.key())) return where + QStringLiteral("unknown key \"%1\"").arg(it.key().left(40));
  // Missing keys are reported in the order of the list.
  for (const QString& key : allowed)
    if (!object.contains(key)) return where + QStringLiteral("\"%1\" is missing").arg(key);
  return {};
}

// A whole number from min to max, or nullopt.
std::optional<qint64> wholeNumber(const QJsonValue& value, qint64 min, qint64 max) {
  // JSON numbers arrive as doubles: 3, 3.0 and 3e0 pass, while 3.5 or the string "3" do not.
  if (!value.isDouble()) return std::nullopt;
  const double d = value.toDouble();
  // isfinite rejects infinity and NaN; floor(d) != d rejects fractions.
  if (!std::isfinite(d) || std::floor(d) != d || d < double(min) || d > double(max)) return std::nullopt;
  return qint64(d);
}

bool hasControl(const QString& text) {
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  return false;
}

// A one-line text of 1 to maxChars characters.
std::optional<QString> lineText(const QJsonValue& value, int maxChars) {
  if (!value.isString()) return std::nullopt;
  const QString text = value.toString();
  if (text.isEmpty() || text.size() > maxChars || hasControl(text)) return std::nullopt;
  return text;
}

// "2026-12-01T10:00:00Z": ISO 8601, UTC, whole seconds.
std::optional<QDateTime> utcTime(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  const QString text = value.toString();
  // "YYYY-MM-DDTHH:MM:SSZ" is exactly 20 characters. Fractions of a second or an offset such as
  // +01:00 change the length or the ending and are refused.
  if (text.size() != 20 || !text.endsWith(u'Z')) return std::nullopt;
  QDateTime time = QDateTime::fromString(text, Qt::ISODate);
  if (!time.isValid()) return std::nullopt;
  return time.toUTC();
}

// "major.minor", major -32768..32767 and minor 0..65535 in decimal, as versionText writes it.
std::optional<PackedVersion> versionOf(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  const QString text = value.toString();
  const qsizetype dot = text.indexOf(u'.');
  // The dot may not come first, and "-32768.65535", 12 characters, is the longest valid text.
  if (dot <= 0 || text.size() > 12) return std::nullopt;
  const QString major = text.left(dot), minor = text.mid(dot + 1);
  // One to five decimal digits and nothing else, so '+', spaces and hex digits are refused.
  auto digits = [](const QString& t) {
    if (t.isEmpty() || t.size() > 5) return false;
    for (QChar c : t)
      if (c < u'0' || c > u'9') return false;
    return true;
  };
  const bool negative = major.startsWith(u'-');
  // A minus is allowed on the major part only. "1." and "1.2.3" fail here, with an empty minor
  // part or one holding a dot.
  if (!digits(negative ? major.mid(1) : major) || !digits(minor)) return std::nullopt;
  const int high = major.toInt(), low = minor.toInt();
  // Five digits still allow 99999, hence the range. "1.2" packs as (1 << 16) | 2 = 65538; "-1.0"
  // puts 0xFFFF in the high half.
  if (high < -32768 || high > 32767 || low > 65535) return std::nullopt;
  return PackedVersion(quint32(high) << 16 | quint32(low));
}

QJsonValue versionValue(PackedVersion version) {
  // No version becomes JSON null, the form that boundOf reads back.
  return version == kNoVersion ? QJsonValue() : QJsonValue(orvane::proto::versionText(version));
}

// A hardware bound: a version, or null for none.
std::optional<PackedVersion> boundOf(const QJsonValue& value) {
  // JSON null means no bound.
  if (value.isNull()) return kNoVersion;
  const std::optional<PackedVersion> v = versionOf(value);
  if (v && *v == kNoVersion) return std::nullopt;  // "-1.65535" would mean none: write null
  return v;
}

std::optional<FirmwareKind> kindOf(const QJsonValue& value) {
  for (FirmwareKind kind : {FirmwareKind::Bin, FirmwareKind::Web, FirmwareKind::Bi2})
    if (value.toString() == toString(kind)) return kind;
  return std::nullopt;
}

// A plain file name of the kind's extension: no folder, nothing that climbs out of one.
bool isPlainName(const QString& name, FirmwareKind kind) {
  // Refuses separators, any "..", and a leading dot, so the name stays inside the folder it is
  // stored in and is never hidden.
  if (name.contains(u'/') || name.contains(u'\\') || name.contains(QStringLiteral("..")) || name.startsWith(u'.'))
    return false;
  // At least one character before the extension: "a.bin" passes.
  return name.size() > 4 && name.endsWith(u'.' + toString(kind));
}

bool isDigestText(const QJsonValue& value) {
  const QString text = value.toString();
  // Exactly 64 characters from 0-9 and a-f; upper-case hex is refused.
  if (!value.isString() || text.size() != 64) return false;
  for (QChar c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

std::variant<ManifestFile, QString> fileEntry(const QJsonValue& value, const QString& where) {
  if (!value.isObject()) return where + QStringLiteral("not an object");
  const QJsonObject o = value.toObject();
  // The kind is read first because it decides which key set applies.
  const std::optional<FirmwareKind> kind = kindOf(o.value(QStringLiteral("kind")));
  if (!kind) return where + QStringLiteral("\"kind\" is not \"bin\", \"web\" or \"bi2\"");
  if (QString why = keysProblem(o, *kind == FirmwareKind::Web ? kWebKeys : kFirmwareKeys, where); !why.isEmpty())
    return why;
  ManifestFile f;
  f.kind = *kind;
  const std::optional<QString> name = lineText(o.value(QStringLiteral("name")), kManifestMaxNameChars);
  if (!name || !isPlainName(*name, f.kind))
    return where + QStringLiteral("\"name\" must be a plain file name ending in .%1, without '/' or \"..\"")
                       .arg(toString(f.kind));
  f.name = *name;
  const std::optional<qint64> size = wholeNumber(o.value(QStringLiteral("size")), 1, kManifestMaxFileBytes);
  if (!size) return where + QStringLiteral("\"size\" must be a whole number of bytes from 1 to %1").arg(kManifestMaxFileBytes);
  f.size = *size;
  if (!isDigestText(o.value(QStringLiteral("sha256"))))
    return where + QStringLiteral("\"sha256\" must be 64 lower-case hex digits");
  f.sha256 = o.value(QStringLiteral("sha256")).toString();
  // A web file has no identification; its entry is complete here.
  if (f.kind == FirmwareKind::Web) return f;
  FileIdentification id;
  const std::optional<PackedVersion> type = versionOf(o.value(QStringLiteral("type")));
  const std::optional<PackedVersion> version = versionOf(o.value(QStringLiteral("version")));
  const std::optional<PackedVersion> minFirmware = versionOf(o.value(QStringLiteral("minFirmware")));
  const std::optional<PackedVersion> minHardware = boundOf(o.value(QStringLiteral("minHardware")));
  const std::optional<PackedVersion> maxHardware = boundOf(o.value(QStringLiteral("maxHardware")));
  // One message covers all five version fields, without naming which one failed.
  if (!type || !version || !minFirmware || !minHardware || !maxHardware)
    return where + QStringLiteral("\"type\", \"version\", \"minFirmware\" must be \"major.minor\", the hardware "
                                  "bounds \"major.minor\" or null");
  id.fileFirmwareType = *type;
  id.fileFirmwareVersion = *version;
  id.fileMinDeviceFirmware = *minFirmware;
  id.fileMinHardware = *minHardware;
  id.fileMaxHardware = *maxHardware;
  f.identification = id;
  return f;
}

}  // namespace

const ManifestFile* ReleaseManifest::fileWithDigest(const QString& sha256) const {
  // Linear search. A manifest from readReleaseManifest never repeats a digest, so at most one
  // entry matches.
  for (const ManifestFile& f : files)
    if (f.sha256 == sha256) return &f;
  return nullptr;
}

const ManifestFile* ReleaseManifest::fileNamed(const QString& name) const {
  // Linear search. Names never repeat in a manifest from readReleaseManifest.
  for (const ManifestFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

std::variant<ReleaseManifest, QString> readReleaseManifest(const QByteArray& text) {
  // Size is checked before parsing, so an oversized text is never parsed.
  if (text.size() > kManifestMaxBytes)
    return QStringLiteral("%1 bytes, more than the %2 a manifest may have").arg(text.size()).arg(kManifestMaxBytes);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
  // error.offset is where Qt's parser stopped.
  if (error.error != QJsonParseError::NoError)
    return QStringLiteral("not valid JSON at byte %1: %2").arg(error.offset).arg(error.errorString());
  if (!doc.isObject()) return QStringLiteral("not a JSON object");
  const QJsonObject o = doc.object();
  const std::optional<qint64> schema = wholeNumber(o.value(QStringLiteral("schema")), 0, 1000000);
  // Checked before the keys, so a manifest of another schema, which may have other keys, is
  // reported by its schema rather than by an unknown key.
  if (schema && *schema != kManifestSchema)
    return QStringLiteral("schema %1 is not known to this program (it reads schema %2)").arg(*schema).arg(kManifestSchema);
  if (QString why = keysProblem(o, kTopKeys, QString()); !why.isEmpty()) return why;
  // Reached when "schema" is present but not a whole number from 0 to 1000000, such as the string
  // "1".
  if (!schema) return QStringLiteral("\"schema\" must be %1").arg(kManifestSchema);
  ReleaseManifest m;
  const std::optional<QString> product = lineText(o.value(QStringLiteral("product")), kManifestMaxNameChars);
  const std::optional<QString> channel = lineText(o.value(QStringLiteral("channel")), kManifestMaxNameChars);
  if (!product || !channel)
    return QStringLiteral("\"product\" and \"channel\" must be one-line texts of 1 to %1 characters").arg(kManifestMaxNameChars);
  m.product = *product;
  m.channel = *channel;
  const std::optional<qint64> sequence = wholeNumber(o.value(QStringLiteral("sequence")), 0, kManifestMaxSequence);
  if (!sequence) return QStringLiteral("\"sequence\" must be a whole number from 0 to %1").arg(kManifestMaxSequence);
  m.sequence = *sequence;
  const std::optional<QDateTime> issued = utcTime(o.value(QStringLiteral("issued")));
  const std::optional<QDateTime> expires = utcTime(o.value(QStringLiteral("expires")));
  if (!issued || !expires)
    return QStringLiteral("\"issued\" and \"expires\" must be times such as 2026-12-01T10:00:00Z (UTC)");
  // Equal times are refused as well.
  if (*expires <= *issued) return QStringLiteral("\"expires\" is not after \"issued\"");
  m.issued = *issued;
  m.expires = *expires;
  const QJsonValue notes = o.value(QStringLiteral("notes"));
  // Unlike the other texts, notes may be empty and may hold line breaks; only its length is
  // bounded.
  if (!notes.isString() || notes.toString().size() > kManifestMaxTextChars)
    return QStringLiteral("\"notes\" must be a text of at most %1 characters").arg(kManifestMaxTextChars);
  m.notes = notes.toString();
  const QJsonValue files = o.value(QStringLiteral("files"));
  if (!files.isArray() || files.toArray().isEmpty() || files.toArray().size() > kManifestMaxFiles)
    return QStringLiteral("\"files\" must list 1 to %1 files").arg(kManifestMaxFiles);
  // Names and digests seen so far; a repeat is reported with its index, such as "files[3]: ".
  QSet<QString> names, digests;
  const QJsonArray list = files.toArray();
  for (qsizetype i = 0; i < list.size(); ++i) {
    const QString where = QStringLiteral("files[%1]: ").arg(i);
    auto entry = fileEntry(list[i], where);
    if (const QString* why = std::get_if<QString>(&entry)) return *why;
    ManifestFile& f = std::get<ManifestFile>(entry);
    if (names.contains(f.name)) return where + QStringLiteral("\"%1\" is listed twice").arg(f.name);
    if (digests.contains(f.sha256)) return where + QStringLiteral("the same content (sha256) is listed twice");
    names.insert(f.name);
    digests.insert(f.sha256);
    m.files.append(std::move(f));
  }
  return m;
}

QByteArray releaseManifestText(const ReleaseManifest& m) {
  QJsonArray files;
  for (const ManifestFile& f : m.files) {
    // QJsonObject keeps its keys sorted, so the written order is alphabetical, not the order shown
    // here.
    QJsonObject o{{QStringLiteral("name"), f.name},
                  {QStringLiteral("kind"), toString(f.kind)},
                  {QStringLiteral("size"), f.size},
                  {QStringLiteral("sha256"), f.sha256}};
    // Only entries with an identification get the five version keys; manifestFileOf and fileEntry
    // set it for non-web kinds only.
    if (f.identification) {
      const FileIdentification& id = *f.identification;
      o.insert(QStringLiteral("type"), orvane::proto::versionText(id.fileFirmwareType));
      o.insert(QStringLiteral("version"), orvane::proto::versionText(id.fileFirmwareVersion));
      o.insert(QStringLiteral("minFirmware"), orvane::proto::versionText(id.fileMinDeviceFirmware));
      o.insert(QStringLiteral("minHardware"), versionValue(id.fileMinHardware));
      o.insert(QStringLiteral("maxHardware"), versionValue(id.fileMaxHardware));
    }
    files.append(o);
  }
  // Qt::ISODate writes a UTC time without milliseconds and ending in Z, the 20-character form that
  // utcTime reads.
  const QJsonObject o{{QStringLiteral("schema"), m.schema},
                      {QStringLiteral("product"), m.product},
                      {QStringLiteral("channel"), m.channel},
                      {QStringLiteral("sequence"), m.sequence},
                      {QStringLiteral("issued"), m.issued.toUTC().toString(Qt::ISODate)},
                      {QStringLiteral("expires"), m.expires.toUTC().toString(Qt::ISODate)},
                      {QStringLiteral("notes"), m.notes},
                      {QStringLiteral("files"), files}};
  // Indented for people to read; readReleaseManifest ignores the whitespace.
  return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

ManifestFile manifestFileOf(const StoredFirmware& file) {
  // Name, size and digest come from the file's hashed record. The identification is added only for
  // non-web kinds, the same split that fileEntry makes.
  const RunFile record = file.hashedRecord();
  ManifestFile f;
  f.name = record.name;
  f.kind = file.kind;
  f.size = record.size;
  f.sha256 = record.sha256;
  if (file.kind != FirmwareKind::Web) f.identification = file.firmware.identification;
  return f;
}

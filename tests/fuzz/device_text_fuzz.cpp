// A device's text on its way to a line of output: the status text of an UploadAnswer, the
// filter every such text passes (deviceText), and the text of a file name for JSON. Each
// gives one line of bounded length without control characters; a name's text is valid
// Unicode and leaves a name that is valid UTF-8 as it is.
#include "FuzzCheck.h"
#include "FuzzTargets.h"
#include "common/FileNames.h"
#include "common/Utilsfunctions.h"
#include "engine/IpPacket.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

// The longest marker deviceText adds to a cut text: "... (N characters)" with N below 2^31.
constexpr qsizetype kMarkerMaxChars = 32;

void requireOneBoundedLine(const QString& text) {
  FUZZ_REQUIRE(text.size() <= kDeviceTextMaxChars + kMarkerMaxChars);
  for (QChar c : text) FUZZ_REQUIRE(c.isSurrogate() || !isControlCharacter(c.unicode()));
}

}  // namespace

int orvane::fuzz::fuzzOneDeviceText(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(qMin<size_t>(size, 0xFFFF)));

  // As an UploadAnswer's status text: shown bounded, the words looked for in all of it.
  QByteArray frame = QByteArray::fromHex("00330000");
  frame.append(char(bytes.size() >> 8)).append(char(bytes.size() & 0xFF)).append(bytes).append(2, '\0');
  const orvane::proto::DecodedUpload answer = orvane::proto::decodeUploadAnswer(frame);
  FUZZ_REQUIRE(answer.isUploadAnswer);
  requireOneBoundedLine(answer.text);
  FUZZ_REQUIRE(answer.bytesWritten == bytes.contains("BytesWritten"));
  FUZZ_REQUIRE(answer.success == (answer.bytesWritten || bytes.contains("MemoryErased")));
  if (bytes.size() <= kDeviceTextMaxChars) FUZZ_REQUIRE(answer.text.size() == bytes.size());

  // As any text (UTF-8, with its surrogate pairs).
  const QString text = QString::fromUtf8(bytes);
  const QString shown = deviceText(text);
  requireOneBoundedLine(shown);
  if (text.size() <= kDeviceTextMaxChars) FUZZ_REQUIRE(shown == printableText(text));
  else FUZZ_REQUIRE(shown.endsWith(QStringLiteral(" characters)")));

  // As a file name: its text is valid Unicode and names the same bytes when they are UTF-8.
  const QString name = orvane::decodeFileName(bytes);
  const QString nameText = orvane::fileNameText(name);
  FUZZ_REQUIRE(QString::fromUtf8(nameText.toUtf8()) == nameText);
  FUZZ_REQUIRE(orvane::encodeFileName(name) == bytes);
  if (QString::fromUtf8(bytes).toUtf8() == bytes) FUZZ_REQUIRE(nameText == name);
  return 0;
}

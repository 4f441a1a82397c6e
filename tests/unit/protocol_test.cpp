// The device protocol: frame, checksum, every request the upgrader builds, the upload
// and I2C images, the version word and the stream splitter. Expected bytes are written
// out literally, as a device sees them on the wire.
#include "engine/IpPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace protocol_test {

using namespace orvane::proto;

namespace {

// "00 21 FF" -> bytes. Every character must be a hex digit or a blank, so that a typo
// in an expected string fails loudly instead of being skipped.
QByteArray hex(const char* text) {
  // QByteArray::fromHex skips characters that are not hex digits, so without this scan a stray
  // letter such as 'G' in an expected string would silently shorten the bytes instead of failing
  // the test.
  const std::string s(text);
  for (char c : s) {
    const bool ok = c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    // ADD_FAILURE marks the test failed but carries on, so the decoded bytes are still returned
    // and the caller's own comparison also reports.
    if (!ok) ADD_FAILURE() << "bad character in expected hex: " << text;
  }
  return QByteArray::fromHex(QByteArray::fromStdString(s));
}

// Renders bytes as blank-separated upper-case pairs, e.g. 0x00 0x21 gives "00 21"; the tests
// compare these strings rather than QByteArrays so that a mismatch prints both sides as readable
// hex.
std::string show(const QByteArray& bytes) { return bytes.toHex(' ').toUpper().toStdString(); }

// Bytes start, start+1, and so on, each cut to eight bits by the quint8 cast, so counting(3, 0xFE)
// gives FE FF 00; the tests use it as recognisable payload whose position in a packet can be
// checked.
QByteArray counting(int n, int start = 0) {
  QByteArray out;
  for (int i = 0; i < n; ++i) out.append(char(quint8(start + i)));
  return out;
}

// The checksum functions take unsigned byte pointers; this views the QByteArray's storage without
// copying it.
const quint8* u8(const QByteArray& bytes) { return reinterpret_cast<const quint8*>(bytes.constData()); }

// The last two bytes of a frame read big-endian, e.g. a frame ending FD DD gives 0xFDDD; the
// caller passes a frame of at least two bytes.
quint16 storedChecksum(const QByteArray& frame) {
  const int n = int(frame.size());
  return quint16(quint8(frame[n - 2]) << 8 | quint8(frame[n - 1]));
}

}  // namespace

// --- Checksum -------------------------------------------------------------------------

TEST(Checksum, MatchesTheWorkedExamples) {
  struct Case {
    const char* bytes;
    quint16 expected;
  };
  // Worked example for the first case: words 0021 0000 0002 0001 complement to FFDE FFFF FFFD
  // FFFE, which add to 0x3FFD8; folding the carry 3 into FFD8 gives 0xFFDB.
  const std::vector<Case> cases = {
      {"00 21 00 00 00 02 00 01", 0xFFDB},  // read variables 0 and 1
      {"00 21 00 00 00 01 02", 0xFDDD},     // reset request: odd count
      {"00 31 00 00 00 00", 0xFFCE},        // upload start header
      {"00 01 FF FE", 0xFFFF},              // sums to 0xFFFF: no final complement, never 0x0000
      {"", 0x0000},                         // empty input
      {"00 05 00 00 00 00", 0xFFFA},        // I2C scan header
      {"FF", 0x00FF},                       // one odd byte: word FF00
      {"FF FF FF FF", 0x0000},              // every complemented word is 0: nothing is added
      {"FF FF 00 00", 0xFFFF},              // RFC 1071 gives 0x0000 here
  };
  // Each case is decoded and checksummed over its full length; the raw text goes into the failure
  // message so the failing case is named.
  for (const Case& c : cases) {
    const QByteArray bytes = hex(c.bytes);
    EXPECT_EQ(packetChecksum(u8(bytes), int(bytes.size())), c.expected) << "bytes: " << c.bytes;
  }
}

// The definition word by word, against every length up to a long datagram and bytes that
// push each partial sum high.
TEST(Checksum, EqualsTheSumOfTheComplementedWords) {
  // An independent reference: big-endian 16-bit words, an odd last byte padded with a zero low
  // byte, each word complemented by XOR with 0xFFFF and added in 32 bits. Two folds are needed
  // because the first can carry again, e.g. 0x1FFFF folds to 0x10000 and only the second gives
  // 0x0001. At the longest input, 33000 words of at most 0xFFFF sum to about 2.16e9, below 2^32,
  // so the sum cannot overflow.
  auto byDefinition = [](const QByteArray& b) {
    const auto* d = reinterpret_cast<const quint8*>(b.constData());
    quint32 sum = 0;
    for (int i = 0; i < b.size(); i += 2)
      sum += ((quint32(d[i]) << 8) | (i + 1 < b.size() ? d[i + 1] : 0)) ^ 0xFFFFu;
    sum = (sum >> 16) + (sum & 0xFFFFu);
    return quint16((sum >> 16) + (sum & 0xFFFFu));
  };
  // A fixed seed makes the linear congruential sequence, and so the random bytes, the same on
  // every run; each byte is the top eight bits of the 32-bit state.
  quint32 seed = 12345;
  // Odd and even lengths exercise the padded last byte, and the long ones carry past 16 bits many
  // times. A fill of 00 makes every complemented word FFFF, the largest partial sums, and FF makes
  // them all zero.
  for (int length : {1, 2, 3, 7, 8, 78, 263, 264, 1001, 65999, 66000}) {
    for (const char fill : {'\x00', '\xFF', 'r'}) {
      QByteArray bytes(length, fill);
      if (fill == 'r')
        for (char& c : bytes) c = char((seed = seed * 1103515245u + 12345u) >> 24);
      EXPECT_EQ(packetChecksum(u8(bytes), length), byDefinition(bytes)) << length << " bytes of " << int(fill);
    }
  }
}

TEST(Checksum, AppendStoresHighThenLowAfterTheCountedBytes) {
  // The trailing AA BB CC stand for room already reserved: appendChecksum writes through a raw
  // pointer and cannot grow the buffer, so the caller must leave two bytes after the counted ones.
  QByteArray buffer = hex("00 21 00 00 00 01 02 AA BB CC");
  appendChecksum(reinterpret_cast<quint8*>(buffer.data()), 7);
  // The checksum of the seven counted bytes, FDDD, replaces AA BB high byte first, and CC past it
  // stays as it was.
  EXPECT_EQ(show(buffer), show(hex("00 21 00 00 00 01 02 FD DD CC")));
}

// --- Requests -------------------------------------------------------------------------

TEST(Requests, FixedByteStrings) {
  struct Case {
    const char* name;
    QByteArray built;
    const char* expected;
  };
  // Every request shares one frame: a zero byte, a byte from the packet's code, a two-byte
  // auxiliary word, a two-byte big-endian payload length, the payload, and two checksum bytes over
  // all before them. The reset request, for example, is 00 21, 00 00, 00 01, payload 02, checksum
  // FD DD: nine bytes for a one-byte payload.
  const std::vector<Case> cases = {
      {"device version", deviceVersionRequest(), "00 21 00 00 00 02 00 01 FF DB"},
      {"reset", resetRequest(), "00 21 00 00 00 01 02 FD DD"},
      {"upload start", uploadStartRequest(), "00 31 00 00 00 00 FF CE"},
      {"discovery", discoveryRequest(), "00 21 00 00 00 04 00 11 01 15 FE B4"},
      {"i2c scan", i2cScanRequest(), "00 05 00 00 00 00 FF FA"},
      {"activation 70000", activationRequest(70000), "00 3A 00 00 00 03 70 11 01 8E B1"},
      {"i2c version 0x50", i2cVersionRequest(0x50), "00 07 00 00 00 08 50 01 00 04 50 01 01 04 5E E6"},
      {"identification 0x50", i2cIdentificationRequest(0x50),
       "00 07 00 00 00 0C 50 01 00 04 50 01 01 04 50 01 15 10 F9 D0"},
      {"identification 0x08", i2cIdentificationRequest(0x08),
       "00 07 00 00 00 0C 08 01 00 04 08 01 01 04 08 01 15 10 D1 D1"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.built), show(hex(c.expected))) << c.name;
}

TEST(Requests, ActivationSendsTheLowThreeBytesLeastSignificantFirst) {
  struct Case {
    qint64 size;
    const char* payload;
  };
  // The size goes out least significant byte first in three bytes: 70000 is 0x011170, sent as 70
  // 11 01, and 1000 is 0x03E8, sent as E8 03 00; of 0x01ABCDEF the top byte 01 does not fit.
  const std::vector<Case> cases = {
      {70000, "70 11 01"},
      {0, "00 00 00"},
      {1000, "E8 03 00"},
      {0x01ABCDEF, "EF CD AB"},  // bits above 23 are dropped
  };
  for (const Case& c : cases) {
    const QByteArray packet = activationRequest(c.size);
    // ASSERT rather than EXPECT because the slices below read fixed positions of an 11-byte
    // packet: 6 header bytes, 3 payload bytes, 2 checksum bytes.
    ASSERT_EQ(packet.size(), 11);
    EXPECT_EQ(show(packet.mid(0, 6)), "00 3A 00 00 00 03");
    EXPECT_EQ(show(packet.mid(6, 3)), show(hex(c.payload))) << c.size;
    // The checksum covers the nine bytes before it, header included.
    EXPECT_EQ(packetChecksum(u8(packet), 9), storedChecksum(packet));
  }
}

TEST(Requests, EveryBuiltPacketHasItsSizeLengthByteAndChecksum) {
  struct Case {
    const char* name;
    QByteArray packet;
    int totalLength;
  };
  // Each total is the payload plus 8 for header and checksum, e.g. the block write's 94-byte
  // payload gives 102 and the upload data's 6 + 64 bytes give 78.
  const std::vector<Case> cases = {
      {"read variables", deviceVersionRequest(), 10},
      {"discovery", discoveryRequest(), 12},
      {"reset", resetRequest(), 9},
      {"activate", activationRequest(12345), 11},
      {"i2c version", i2cVersionRequest(0x50), 16},
      {"i2c start flashing", i2cStartFlashingRequest(0x50, 128), 22},
      {"i2c block write", i2cBlockWriteRequest(0x50, 64, counting(64)), 102},
      {"i2c read back", i2cBlockReadBackRequest(0x50, 64), 38},
      {"i2c scan", i2cScanRequest(), 8},
      {"i2c identification", i2cIdentificationRequest(0x50), 20},
      {"upload start", uploadStartRequest(), 8},
      {"upload data", uploadDataRequest(0, counting(64)), 78},
  };
  for (const Case& c : cases) {
    // ASSERT ends this case before the indexed reads below can run past a packet that came out too
    // short.
    ASSERT_EQ(c.packet.size(), c.totalLength) << c.name;
    EXPECT_EQ(quint8(c.packet[0]), 0) << c.name;
    EXPECT_EQ(quint8(c.packet[4]), 0) << c.name;
    // Only byte 5 is compared with the payload length because all these payloads are below 256,
    // which is also why byte 4 must be zero.
    EXPECT_EQ(quint8(c.packet[5]), c.totalLength - 8) << c.name;
    EXPECT_EQ(packetChecksum(u8(c.packet), c.totalLength - 2), storedChecksum(c.packet)) << c.name;
    // Only the upload data packet carries auxiliary word 1.
    const int auxiliary = quint8(c.packet[2]) << 8 | quint8(c.packet[3]);
    EXPECT_EQ(auxiliary, std::string(c.name) == "upload data" ? 1 : 0) << c.name;
  }
}

TEST(Requests, GeneralBuilderWritesTheFullSixteenBitLength) {
  // A 300-byte payload needs both length bytes: 300 is 0x012C, written 01 2C at bytes 4 and 5, for
  // a 308-byte packet.
  const QByteArray packet = buildPacket(VariablesAnswer, 0, QByteArray(300, '\x11'));
  ASSERT_EQ(packet.size(), 308);
  EXPECT_EQ(show(packet.left(6)), "00 23 00 00 01 2C");
  EXPECT_EQ(packetChecksum(u8(packet), 306), storedChecksum(packet));

  // With no payload the frame is header plus checksum only, and it equals the upload start request
  // byte for byte.
  const QByteArray empty = buildPacket(UploadStart, 0, {});
  EXPECT_EQ(show(empty), "00 31 00 00 00 00 FF CE");
}

// --- File upload ----------------------------------------------------------------------

TEST(UploadImage, BinHeaderForThousandBytes) {
  // The file bytes run 07, 08, and so on, so where they land in the image and the readback can be
  // seen.
  const QByteArray file = counting(1000, 7);
  const QByteArray image = binUploadImage(file);
  ASSERT_EQ(image.size(), 1017);
  // The header is 17 bytes; bytes 11 and 12 hold 03 EA, 1002, which is the file's 1000 bytes plus
  // the two bytes 55 AA that end the header.
  EXPECT_EQ(show(image.left(17)), show(hex("2F 68 65 78 2E 68 65 78 20 00 0F 03 EA 24 24 55 AA")));
  EXPECT_EQ(image.mid(17), file);
  // The readback expects exactly the part that the length field counts.
  EXPECT_EQ(binReadbackExpected(file), image.right(1002));
  // The counted part starts with the 55 AA marker, followed by the first file byte 07.
  EXPECT_EQ(show(binReadbackExpected(file).left(3)), "55 AA 07");
}

TEST(UploadImage, LengthFieldKeepsOnlyTheLowSixteenBits) {
  struct Case {
    int size;
    const char* lengthBytes;
  };
  // The field is size + 2 cut to 16 bits: 70000 + 2 = 0x11172 keeps 11 72, 65534 + 2 = 0x10000
  // wraps to 00 00, and an empty file still counts 2.
  const std::vector<Case> cases = {{70000, "11 72"}, {0, "00 02"}, {65534, "00 00"}, {65533, "FF FF"}};
  for (const Case& c : cases) {
    const QByteArray image = binUploadImage(QByteArray(c.size, '\0'));
    // The image always grows by exactly the 17 header bytes, whatever the length field shows.
    ASSERT_EQ(image.size(), c.size + 17);
    EXPECT_EQ(show(image.mid(11, 2)), show(hex(c.lengthBytes))) << c.size;
  }
}

TEST(UploadData, ChunkOneOfTheThousandByteImage) {
  const QByteArray image = binUploadImage(counting(1000));
  // The second 64-byte chunk of the image, sent with its byte offset 64 within the image.
  const QByteArray chunk1 = uploadDataRequest(64, image.mid(64, 64));
  // Header 00 32, auxiliary word 00 01, payload length 00 46 (70 = 6 field bytes + 64 data bytes),
  // then the 24-bit offset 00 00 40 and the chunk length 00 00 40.
  EXPECT_EQ(show(chunk1.left(12)), show(hex("00 32 00 01 00 46 00 00 40 00 00 40")));
  EXPECT_EQ(chunk1.mid(12, 64), image.mid(64, 64));
}

TEST(UploadData, WholePacketLiteral) {
  // The whole first chunk: 12 bytes of header and fields, the 64 bytes 00 to 3F, and the checksum
  // 1B 43.
  EXPECT_EQ(show(uploadDataRequest(0, counting(64))),
            show(hex("00 32 00 01 00 46 00 00 00 00 00 40 "
                     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F "
                     "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F "
                     "1B 43")));
}

TEST(UploadData, OffsetFieldIsTwentyFourBitsBigEndian) {
  struct Case {
    quint32 offset;
    const char* field;
  };
  // 300 * 64 = 19200 = 0x004B00 and 960 = 0x0003C0; 0xFFFFC0 is the last 64-byte-aligned offset
  // that fits in 24 bits.
  const std::vector<Case> cases = {
      {64, "00 00 40"}, {300 * 64, "00 4B 00"}, {960, "00 03 C0"}, {0xFFFFC0, "FF FF C0"}};
  for (const Case& c : cases) {
    const QByteArray packet = uploadDataRequest(c.offset, counting(64));
    EXPECT_EQ(show(packet.mid(6, 3)), show(hex(c.field))) << c.offset;
    // The chunk length field stays 00 00 40 for every offset.
    EXPECT_EQ(show(packet.mid(9, 3)), "00 00 40");
  }
}

// 1017 = 15 * 64 + 57, so after fifteen full chunks this one carries 57 image bytes padded with
// seven zeros.
TEST(UploadData, LastShortChunkIsFilledWithZerosAndStillSaysSixtyFour) {
  // Chunk 15 of the 1017-byte image: offset 960, 57 image bytes.
  EXPECT_EQ(show(uploadDataRequest(960, counting(57))),
            show(hex("00 32 00 01 00 46 00 03 C0 00 00 40 "
                     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F "
                     "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 "
                     "10 30")));
}

// --- I2C flashing ---------------------------------------------------------------------

TEST(I2cImage, LengthIsWholeBlocksAlwaysBeyondTheFile) {
  struct Case {
    qint64 fileSize;
    qint64 imageLength;
  };
  // The length is the smallest multiple of 64 greater than the file plus its two marker bytes: 100
  // + 2 = 102 gives 128 and 61 + 2 = 63 gives 64, but 62 + 2 = 64 and 126 + 2 = 128 already fill
  // whole blocks and get one more, 128 and 192; an empty file still takes one block.
  const std::vector<Case> cases = {{100, 128}, {126, 192}, {61, 64}, {0, 64}, {62, 128}, {318, 384}};
  for (const Case& c : cases) EXPECT_EQ(i2cImageLength(c.fileSize), c.imageLength) << c.fileSize;
}

TEST(I2cImage, StartsWithMarkerThenTheFileThenFiller) {
  const QByteArray file = counting(100, 1);
  // 0xEE is the filler, and no file byte here has that value, so the tail can be told apart.
  const QByteArray image = i2cImage(file, 0xEE);
  ASSERT_EQ(image.size(), 128);
  // The image opens with 55 AA, then file bytes 01 02 and onward; 2 marker bytes and 100 file
  // bytes leave 26 filler bytes up to 128.
  EXPECT_EQ(show(image.left(4)), "55 AA 01 02");
  EXPECT_EQ(image.mid(2, 100), file);
  EXPECT_EQ(image.mid(102), QByteArray(26, '\xEE'));
}

// The payload is 0x5E = 94 bytes: a 10-byte message carrying 1C, AA 55 and the word 00 00 00 02,
// four 20-byte window messages to registers 18 to 1B, and a closing 4-byte message. In each
// message the byte after the address 50 equals the count of bytes before the last one: 07, or 0x11
// = 17 for a register and 16 data bytes.
TEST(I2cRequests, BlockWriteOfBlockZeroLiteral) {
  // Image bytes 00..3F: every 16-byte window goes out last byte first.
  EXPECT_EQ(show(i2cBlockWriteRequest(0x50, 0, counting(64))),
            show(hex("00 07 00 00 00 5E "
                     "50 07 1C AA 55 00 00 00 02 00 "
                     "50 11 18 0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00 00 "
                     "50 11 19 1F 1E 1D 1C 1B 1A 19 18 17 16 15 14 13 12 11 10 00 "
                     "50 11 1A 2F 2E 2D 2C 2B 2A 29 28 27 26 25 24 23 22 21 20 00 "
                     "50 11 1B 3F 3E 3D 3C 3B 3A 39 38 37 36 35 34 33 32 31 30 00 "
                     "50 01 1D 00 "
                     "44 9E")));
}

TEST(I2cRequests, ReadBackOfBlockOneLiteral) {
  // The payload is 0x1E = 30 bytes: the 10-byte command message with word 00 00 00 41, block
  // offset 64 plus 1, then five 4-byte messages, to register 1D and the four window registers, the
  // window ones ending in 10.
  EXPECT_EQ(show(i2cBlockReadBackRequest(0x50, 64)),
            show(hex("00 07 00 00 00 1E "
                     "50 07 1C AA 55 00 00 00 41 00 "
                     "50 01 1D 00 50 01 18 10 50 01 19 10 50 01 1A 10 50 01 1B 10 "
                     "E9 E1")));
}

TEST(I2cRequests, StartFlashingLiterals) {
  // The word is the image length plus 6: 128 + 6 = 0x86 for a 100-byte file and 192 + 6 = 0xC6 for
  // 126 bytes; only that byte and the checksum differ between the two packets.
  EXPECT_EQ(show(i2cStartFlashingRequest(0x50, quint32(i2cImageLength(100)))),
            show(hex("00 07 00 00 00 0E 50 07 1C AA 55 00 00 00 86 00 50 01 1D 00 4B 37")));
  EXPECT_EQ(show(i2cStartFlashingRequest(0x50, quint32(i2cImageLength(126)))),
            show(hex("00 07 00 00 00 0E 50 07 1C AA 55 00 00 00 C6 00 50 01 1D 00 0B 37")));
}

TEST(I2cRequests, AddressWordsOfTheHundredByteExample) {
  // Bytes 11..14 of each request hold the address word of the command register.
  struct Case {
    const char* name;
    QByteArray packet;
    const char* word;
  };
  // The word is the block's byte offset plus a low code: + 2 for a write (0x02, 0x42, and 300 * 64
  // + 2 = 0x4B02), + 1 for a read back; the start flashing word is the image length 128 + 6.
  const std::vector<Case> cases = {
      {"write block 0", i2cBlockWriteRequest(0x08, 0, counting(64)), "00 00 00 02"},
      {"read back block 0", i2cBlockReadBackRequest(0x08, 0), "00 00 00 01"},
      {"write block 1", i2cBlockWriteRequest(0x08, 64, counting(64)), "00 00 00 42"},
      {"read back block 1", i2cBlockReadBackRequest(0x08, 64), "00 00 00 41"},
      {"start flashing", i2cStartFlashingRequest(0x08, 128), "00 00 00 86"},
      {"write block 300", i2cBlockWriteRequest(0x08, 300 * 64, counting(64)), "00 00 4B 02"},
  };
  for (const Case& c : cases) {
    // Bytes 6 to 10 are the device address 08 and the fixed opening of the command message,
    // whatever the word.
    EXPECT_EQ(show(c.packet.mid(6, 5)), "08 07 1C AA 55") << c.name;
    EXPECT_EQ(show(c.packet.mid(11, 4)), show(hex(c.word))) << c.name;
  }
  // i2cCommandBytes puts AA 55 before the four word bytes, most significant first.
  EXPECT_EQ(show(i2cCommandBytes(0x01020386)), "AA 55 01 02 03 86");
}

TEST(I2cRequests, WindowsOfAnyBlockAreReversedAndCarryTheirRegister) {
  // 126 file bytes make a 192-byte image, so three blocks are checked, the last one partly filler.
  const QByteArray image = i2cImage(counting(126, 0x30));
  for (int k = 0; k < image.size() / 64; ++k) {
    const QByteArray block = image.mid(64 * k, 64);
    const QByteArray packet = i2cBlockWriteRequest(0x50, quint32(64 * k), block);
    for (int j = 0; j < 4; ++j) {
      const int at = 16 + 20 * j;  // window sub-message j
      // Each window message opens with the device address, 0x11, and its own register 0x18 + j.
      EXPECT_EQ(show(packet.mid(at, 3)), show(QByteArray("\x50\x11") + char(0x18 + j))) << k << "/" << j;
      // Byte i of the window is block byte 16j + 15 - i, so the block's last byte of the window
      // goes first.
      for (int i = 0; i < 16; ++i) EXPECT_EQ(packet[at + 3 + i], block[16 * j + 15 - i]) << k << "/" << j << "/" << i;
      EXPECT_EQ(quint8(packet[at + 19]), 0) << "nothing is read back by a window write";
    }
  }
}

// --- Versions -------------------------------------------------------------------------

TEST(VersionWord, BothLayouts) {
  struct Case {
    const char* bytes;
    PackedVersion firmware;
    PackedVersion hardware;
  };
  // When byte 0 is zero, the firmware is bytes 1 to 3 as one big-endian number and there is no
  // hardware; otherwise bytes 0 and 1 are the hardware and bytes 2 and 3 the firmware, each packed
  // as major << 16 | minor, e.g. 03 02 02 0F gives hardware 0x30002 and firmware 0x2000F.
  const std::vector<Case> cases = {
      {"01 02 00 03", 3, 0x10002},          // hw 1.2, fw 0.3
      {"00 00 02 07", 0x207, kNoVersion},   // one big-endian value, no hardware
      {"00 02 00 0F", 0x2000F, kNoVersion}, // 2.15
      {"03 02 02 0F", 0x2000F, 0x30002},    // fw 2.15 for hw 3.2
      {"01 00 01 05", 0x10005, 0x10000},
      {"FF FF FF FF", 0xFF00FF, 0xFF00FF},
      {"00 FF FF FF", 0xFFFFFF, kNoVersion},
      {"00 00 00 00", 0, kNoVersion},
  };
  for (const Case& c : cases) {
    const QByteArray bytes = hex(c.bytes);
    // decodeVersionWord reads four bytes from the pointer; each case decodes exactly four.
    const VersionWord word = decodeVersionWord(u8(bytes));
    EXPECT_EQ(word.firmware, c.firmware) << c.bytes;
    EXPECT_EQ(word.hardware, c.hardware) << c.bytes;
  }
}

TEST(VersionWord, TheVariablesAnswersOfTheCommonPort) {
  // Answers of a device to the version request: entry id 0 at byte 6 with the type in
  // bytes 7..10, entry id 1 at byte 11 with the version word in bytes 12..15.
  struct Case {
    const char* answerWithoutChecksum;
    quint32 type;
    PackedVersion firmware;
    PackedVersion hardware;
  };
  const std::vector<Case> cases = {
      {"00 23 00 00 00 0A 00 00 00 00 05 01 01 02 00 03", 5, 3, 0x10002},
      {"00 23 00 00 00 0A 00 00 00 00 05 01 00 00 02 07", 5, 0x207, kNoVersion},
  };
  for (const Case& c : cases) {
    // The first six bytes are the header, so the payload starts at byte 6; rebuilding the frame
    // from it checks that the literal's header is what buildPacket writes.
    const QByteArray payload = hex(c.answerWithoutChecksum).mid(6);
    const QByteArray frame = buildPacket(VariablesAnswer, 0, payload);
    EXPECT_EQ(frame.left(16), hex(c.answerWithoutChecksum));
    // Byte 6 of each literal is 00 and byte 11 is 01, so these asserts hold only while the two
    // entry ids keep those values.
    ASSERT_EQ(frame[6], char(VarFirmwareType));
    ASSERT_EQ(frame[11], char(VarVersionWord));
    // Bytes 7 to 10, 00 00 00 05, give type 5.
    EXPECT_EQ(readBigEndian32(u8(frame) + 7), c.type);
    const VersionWord word = decodeVersionWord(u8(frame) + 12);
    EXPECT_EQ(word.firmware, c.firmware);
    EXPECT_EQ(word.hardware, c.hardware);
  }
}

TEST(VersionText, MajorDotMinorInDecimal) {
  struct Case {
    PackedVersion version;
    const char* text;
  };
  // The text is the high half read as signed, a dot and the low half, both decimal: 131077 =
  // 0x20005 gives 2.5 and 65546 = 0x1000A gives 1.10, not 1.1; kNoVersion is printed as a number
  // like any other, -1.65535.
  const std::vector<Case> cases = {
      {131077, "2.5"}, {65546, "1.10"}, {0x2000F, "2.15"}, {0, "0.0"},
      {0x207, "0.519"}, {0x7FFFFFFF, "32767.65535"}, {kNoVersion, "-1.65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(versionText(c.version).toStdString(), c.text) << c.version;
}

TEST(ReadBigEndian, FourBytesMostSignificantFirst) {
  const QByteArray bytes = hex("00 12 01 00 FF");
  EXPECT_EQ(readBigEndian32(u8(bytes)), 0x00120100u);
  // Reading from offset 1 shows the pointer can start at any byte.
  EXPECT_EQ(readBigEndian32(u8(bytes) + 1), 0x120100FFu);
}

// --- Answers --------------------------------------------------------------------------

TEST(I2cErrorText, CodesAndTheRest) {
  struct Case {
    int code;
    const char* text;
  };
  // Only codes 1 to 3 have their own text; 0, anything above 3 and negative codes all give the
  // generic text.
  const std::vector<Case> cases = {
      {1, "I2C bus not ready"}, {2, "I2C bus timeout"}, {3, "I2C message too long"},
      {0, "I2C unknown error"}, {4, "I2C unknown error"}, {255, "I2C unknown error"}, {-1, "I2C unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(i2cErrorText(c.code).toStdString(), c.text) << c.code;
}

// --- Frame splitter -------------------------------------------------------------------

namespace {
// next fills `frame` and returns true while a whole frame is buffered, so draining collects every
// complete frame and leaves a partial one in place.
std::vector<QByteArray> drain(FrameSplitter& splitter) {
  std::vector<QByteArray> frames;
  QByteArray frame;
  while (splitter.next(frame)) frames.push_back(frame);
  return frames;
}

// Two answers back to back, plus an empty-payload frame, as one TCP stream.
const std::vector<QByteArray>& streamFrames() {
  // Built once; the payloads are 10, 1, 0 and 2 bytes long, so a cut can fall in a header, a
  // payload, a checksum or exactly between frames.
  static const std::vector<QByteArray> frames = {
      buildPacket(VariablesAnswer, 0, hex("00 00 00 00 05 01 01 02 00 03")),
      hex("00 09 00 00 00 01 03 FC F5"),
      uploadStartRequest(),
      buildPacket(I2cTransferAnswer, 0, hex("87 87")),
  };
  return frames;
}

QByteArray joined(const std::vector<QByteArray>& frames) {
  QByteArray out;
  for (const QByteArray& f : frames) out += f;
  return out;
}
}  // namespace

TEST(FrameSplitter, TheI2cErrorLiteralIsAValidFrame) {
  // Checking this literal's checksum on its own keeps a wrong literal from showing up only as a
  // splitter failure.
  const QByteArray frame = hex("00 09 00 00 00 01 03 FC F5");
  EXPECT_EQ(packetChecksum(u8(frame), 7), storedChecksum(frame));
}

TEST(FrameSplitter, TwoFramesInOnePush) {
  FrameSplitter splitter;
  const QByteArray first = streamFrames()[0];
  const QByteArray second = streamFrames()[1];
  // Both frames arrive in one push; the splitter has to find the second from the first one's
  // length field.
  splitter.push(first + second);
  const std::vector<QByteArray> frames = drain(splitter);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], first);
  EXPECT_EQ(frames[1], second);
  // pending counts bytes held but not yet returned as a frame.
  EXPECT_EQ(splitter.pending(), 0);
}

TEST(FrameSplitter, StreamCutAtEveryPosition) {
  const QByteArray stream = joined(streamFrames());
  // Cuts run from 0 to the full size, so an empty first push and an empty second push are both
  // covered; each cut gets a fresh splitter.
  for (int cut = 0; cut <= stream.size(); ++cut) {
    FrameSplitter splitter;
    splitter.push(stream.left(cut));
    std::vector<QByteArray> frames = drain(splitter);
    splitter.push(stream.mid(cut));
    for (const QByteArray& f : drain(splitter)) frames.push_back(f);
    ASSERT_EQ(frames.size(), streamFrames().size()) << "cut at " << cut;
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], streamFrames()[i]) << "cut " << cut << " frame " << i;
    // After both pushes nothing may be left over, wherever the cut fell.
    EXPECT_EQ(splitter.pending(), 0) << "cut at " << cut;
  }
}

TEST(FrameSplitter, OneByteAtATime) {
  const QByteArray stream = joined(streamFrames());
  FrameSplitter splitter;
  std::vector<QByteArray> frames;
  for (char byte : stream) {
    // One byte per push, draining after each, so every frame completes on its last byte alone.
    splitter.push(QByteArray(1, byte));
    for (const QByteArray& f : drain(splitter)) frames.push_back(f);
  }
  ASSERT_EQ(frames.size(), streamFrames().size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], streamFrames()[i]);
}

TEST(FrameSplitter, IncompleteFrameIsHeldUntilItsLastByte) {
  FrameSplitter splitter;
  const QByteArray frame = streamFrames()[0];
  QByteArray out;
  // Five bytes stop short of byte 5, the second length byte, so no length is known yet and all
  // five are held.
  splitter.push(frame.left(5));
  EXPECT_FALSE(splitter.next(out));
  EXPECT_EQ(splitter.pending(), 5);
  // Everything but the last byte: the length is known now but the frame is one byte short.
  splitter.push(frame.mid(5, frame.size() - 6));
  EXPECT_FALSE(splitter.next(out));
  splitter.push(frame.right(1));
  ASSERT_TRUE(splitter.next(out));
  EXPECT_EQ(out, frame);
  // The returned frame leaves the buffer, so a second call finds nothing.
  EXPECT_FALSE(splitter.next(out));
  splitter.push(frame.left(3));
  // clear drops the three held bytes of a frame that never finishes.
  splitter.clear();
  EXPECT_EQ(splitter.pending(), 0);
}

}  // namespace protocol_test

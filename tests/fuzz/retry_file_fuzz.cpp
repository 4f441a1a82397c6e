// The reader of an earlier fleet run's JSON (--retry) on arbitrary bytes. Whatever it is
// given, it either refuses with one line that names the file, listing no device, or lists
// devices that a run can take: valid device addresses, each once, only the results that
// are tried again, an I2C address in range or none, attempts of at least one, and no more
// devices than the run listed. Reading the same bytes twice gives the same.
#include "FuzzCheck.h"
#include "FuzzTargets.h"
#include "runs/FleetReportFile.h"
#include "common/Utilsfunctions.h"
#include "engine/IpPacket.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

int orvane::fuzz::fuzzOneRetryFile(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString name = QStringLiteral("old.json");
  const RetryList list = retryDevicesFrom(bytes, name);
  if (!list.ok()) {
    FUZZ_REQUIRE(list.devices.isEmpty());
    FUZZ_REQUIRE(list.error.startsWith(QStringLiteral("--retry old.json: ")));
    FUZZ_REQUIRE(!list.error.contains(u'\n'));
  } else {
    FUZZ_REQUIRE(list.devices.size() <= list.listed);
    QSet<QString> seen;
    for (const RetryDevice& d : list.devices) {
      const std::optional<quint32> address = parseIpv4Text(d.ip);
      FUZZ_REQUIRE(address && isDeviceAddress(*address));
      FUZZ_REQUIRE(!seen.contains(d.ip));
      seen.insert(d.ip);
      FUZZ_REQUIRE(retriedResult(d.result));
      FUZZ_REQUIRE(d.i2cAddress == -1 ||
                   (d.i2cAddress >= orvane::proto::kI2cAddressMin && d.i2cAddress <= orvane::proto::kI2cAddressMax));
      FUZZ_REQUIRE(d.attempt >= 1);
    }
  }
  const RetryList again = retryDevicesFrom(bytes, name);
  FUZZ_REQUIRE(again.error == list.error && again.devices.size() == list.devices.size() && again.listed == list.listed);
  return 0;
}

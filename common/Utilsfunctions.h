#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// The one reader of IPv4 texts: dotted decimal, exactly three dots and four parts, each a
// plain decimal number from 0 to 255 without a leading zero. The address in host order.
std::optional<quint32> parseIpv4Text(const QString& text);

// True when parseIpv4Text accepts the text.
bool isValidIpText(const QString& text);

// True for an address a device can have as its own: 1.0.0.0 to 223.255.255.255 (0.x is
// "this network"; from 224.0.0.0 on are multicast, reserved and the limited broadcast).
constexpr bool isDeviceAddress(quint32 address) { return address >= 0x01000000u && address < 0xE0000000u; }

// The user's own folder of the upgrader's settings: $XDG_CONFIG_HOME/orvane-upgrader (an
// absolute XDG_CONFIG_HOME only), else ~/.config/orvane-upgrader; empty without either.
QString userSettingsFolder();

// Asks the system to forget the ARP cache entry of the address: starts
// "ip neigh flush to ADDRESS" (or "arp -d ADDRESS" where ip is missing) without a shell,
// without waiting and without looking at the result.
void resetArpEntry(const QString& address);

// Control characters (C0, DEL, C1) and line and paragraph separators.
bool isControlCharacter(char32_t c);
// `text` with every control character shown as '?', so that a text from the network cannot
// move the cursor or break a line.
QString printableText(const QString& text);

// The most characters of a device's text that the program keeps.
inline constexpr qsizetype kDeviceTextMaxChars = 200;

// A text a device sent (or one read back from a file that such a text was written to), fit
// for one line of every output: the standard streams, the error log, the upgrade history
// and its table. Control characters show as '?' (printableText); a text longer than
// kDeviceTextMaxChars keeps its first characters, followed by "... (N characters)" with its
// whole length. Every road of a device's bytes to a line goes through here.
QString deviceText(const QString& text);

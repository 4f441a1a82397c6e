#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <netinet/in.h>

// What the discovery engine and its scans share: their log entries and their sockets.
namespace orvane::discovery {

// Entries of the discovery engine's log source ("ScanOrvaneModule").
void logError(int line, const char* function, const QString& text);
void logGeneral(int line, const char* function, const QString& text);

// The sender's address as dotted text.
QString sourceText(const sockaddr_in& from);

// A UDP socket for one discovery, bound to `local` (INADDR_ANY: the system's choice) on a
// port the system picks (the replies come back to it), allowed to broadcast when asked,
// with a large receive buffer. -1 (with an error entry under `label`) on failure.
int openDiscoverySocket(quint32 local, bool broadcast, const char* label);

// Sends the request to address:port (host byte order); 0, or the error code.
int sendRequest(int fd, const QByteArray& request, quint32 address, quint16 port);

}  // namespace orvane::discovery

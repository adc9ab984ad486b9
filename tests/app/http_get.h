// A plain HTTP/1.1 GET over a blocking socket, for checking what the program serves.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpSocket>

struct HttpAnswer {
    int status = 0; // 0: no connection or no answer
    QByteArray body;
};

inline HttpAnswer HttpGet(const QString& host, quint16 port, const QByteArray& target)
{
    HttpAnswer answer;
    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(5000))
        return answer;
    // Connection: close makes the server end the answer by closing the socket, so the read loop
    // below stops once the peer disconnects, or after 10 seconds with no new data.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nConnection: close\r\n\r\n");
    QByteArray data;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        data += socket.readAll();
    // Takes whatever arrived with the last wait or before the disconnect was seen.
    data += socket.readAll();
    const int end = data.indexOf("\r\n\r\n");
    if (!data.startsWith("HTTP/1.") || end < 0)
        return answer;
    // The status code sits at bytes 9 to 11 of the status line: "HTTP/1.1 200 OK" gives mid(9, 3)
    // = "200", so 200.
    answer.status = data.mid(9, 3).toInt();
    const QByteArray head = data.left(end).toLower();
    answer.body = data.mid(end + 4);
    if (head.contains("transfer-encoding: chunked")) {
        QByteArray body;
        int at = 0;
        for (;;) {
            const int line = answer.body.indexOf("\r\n", at);
            bool ok = false;
            // The chunk size is hex, for example "1a\r\n" gives 26; a missing line or a size that
            // does not parse leaves ok false, and the last chunk of size 0 ends the loop.
            const int size = line < 0 ? 0 : answer.body.mid(at, line - at).toInt(&ok, 16);
            if (!ok || size == 0)
                break;
            body += answer.body.mid(line + 2, size);
            // Skips the size line's CRLF, the chunk's data and the CRLF that follows it.
            at = line + 2 + size + 2;
        }
        answer.body = body;
    }
    return answer;
}

#pragma once
// A TCP server on 127.0.0.1 that accepts connections and never says a word: a peer that stalls
// before TLS has even begun.

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

class SilentTcpServer {
  public:
    SilentTcpServer() {
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                ++_connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
            }
        });
        if (!_server.listen(QHostAddress::LocalHost, 0))
            ADD_FAILURE() << "SilentTcpServer: cannot listen: " << _server.errorString().toStdString();
    }
    quint16 port() const { return _server.serverPort(); }
    int connectionCount() const { return _connections; }

  private:
    QTcpServer _server;
    int _connections = 0;
};

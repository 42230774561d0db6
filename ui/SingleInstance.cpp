/*
 * Lets a later start hand control to the one already running. The running instance listens on a
 * local socket and emits activationRequested when a connection sends text containing "show". A
 * later start connects, sends that line and disconnects.
 */
#include "ui/SingleInstance.h"

#include <QLocalSocket>
#include <QStandardPaths>

namespace kf::ui {

namespace {
constexpr char kShow[] = "show\n";
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent) : QObject(parent), path_(std::move(socketPath)) {
    // Each waiting connection gets its own handlers. The socket is deleted once it disconnects,
    // which the readyRead handler triggers after its first read.
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains("show")) emit activationRequested();
                socket->disconnectFromServer();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

bool SingleInstance::askRunningInstance() {
    QLocalSocket socket;
    socket.connectToServer(path_);
    // With no answer within a second, the caller finds no instance and may call listen itself.
    if (!socket.waitForConnected(1000)) return false;
    socket.write(kShow);
    // The write result is not checked: once connected, this returns true.
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen() {
    // UserAccessOption limits the socket to the current user.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (server_.listen(path_)) return true;
    // A socket left by a run that did not end cleanly; nobody answered on it.
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(path_);
        return server_.listen(path_);
    }
    return false;
}

QString SingleInstance::defaultSocketPath() {
    // Qt makes sure this folder exists and is private (0700).
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/keelfold.socket";
}

}  // namespace kf::ui

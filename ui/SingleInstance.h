#pragma once
// One application per user: the first start listens on a private local
// socket; a later start finds it, asks it to bring its panel forward and
// then exits.

#include <QLocalServer>
#include <QObject>

namespace kf::ui {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `socketPath`: a path in a folder only this user can write.
    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);

    // True when another instance answered and was asked to come forward.
    bool askRunningInstance();
    // Becomes the running instance; false when the socket cannot be made.
    bool listen();

    // The socket in the user's runtime folder.
    static QString defaultSocketPath();

signals:
    void activationRequested();

private:
    QString path_;
    QLocalServer server_;
};

}  // namespace kf::ui

#pragma once
// The home screen's only content: the caption "ＱＲコードを表示する" above a large image button
// that opens the call screen for the loopback host. Its sizes follow the window (SizeConfig),
// and showing it makes sure the local server program runs.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;
class ServerLauncher;

class ConnectionButton : public QWidget {
    Q_OBJECT
  public:
    // Makes the call screen for a signaling host.
    using CallScreenFactory = std::function<QWidget*(const QString& host)>;

    ConnectionButton(ServerLauncher& serverLauncher, CallScreenFactory callScreenFactory,
                     QWidget* parent = nullptr);

    // The host handed to the call screen: this machine's loopback host.
    const QString& host() const { return _host; }

    QLabel* caption() const { return _caption; }
    QWidget* box() const { return _box; }
    QToolButton* imageButton() const { return _imageButton; }
    // One line under the button saying why the server program is not running (hidden otherwise).
    QLabel* serverProblem() const { return _serverProblem; }

    // Pushes the call screen onto the navigation stack this button sits in.
    void openCallScreen();

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Recomputes SizeConfig from the window and applies the sizes.
    void _applySizes();

    const QString _host;
    ServerLauncher& _serverLauncher;
    CallScreenFactory _callScreenFactory;
    QLabel* _caption = nullptr;
    QWidget* _box = nullptr;
    QToolButton* _imageButton = nullptr;
    QLabel* _serverProblem = nullptr;
    QPointer<QWidget> _watchedWindow;
};

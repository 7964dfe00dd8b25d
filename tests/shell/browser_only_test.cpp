// "ブラウザのみ": the settings screen keeps it, the launcher passes it to the server program, and saving a
// change starts the real server again, which then turns away every client that is not paired.

#include "models/choices/browser_only_setting.h"
#include "platform/settings/app_settings.h"
#include "shell_fixtures.h"
#include "view/server_launch/server_launcher.h"
#include "view/setting_menu/phone_access_settings_section.h"
#include "view/setting_menu/settings_page.h"
#include "view/window/navigator.h"

#include <QCheckBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Json = nlohmann::ordered_json;

// Follows the paired-only choice from its checkbox to a running server. The first test saves it
// and opens the settings screen again, the second reads the launcher's command line, and the last
// drives the whole application: it saves the choice, waits for the server's second start and
// connects web socket clients. Client is that test's side of the signaling connection; its
// constructor only begins to connect, and registers() waits and tells whether the server kept it.
// ScratchPreferences comes first in each test because the choice lives in the application's
// preferences.
TEST(BrowserOnlySetting, SavedByTheSettingsScreenAndShownByTheNextOne) {
    ScratchPreferences preferences;
    ui::Navigator navigator;
    auto* first = new SettingsPage;
    navigator.push(first, "設定");
    QCheckBox* box = first->phoneAccessSection()->browserOnlyBox();
    EXPECT_EQ(box->text(), "ブラウザのみ");
    EXPECT_FALSE(box->isChecked()) << "off unless the user turns it on";
    // The spy has to exist before the click, as it records only what is emitted afterwards.
    QSignalSpy changed(first, &SettingsPage::phoneAccessChanged);
    box->setChecked(true);
    QTest::mouseClick(first->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(BrowserOnlySetting::stored());
    EXPECT_EQ(changed.size(), 1);

    // Cancel keeps what is stored; Save without a change starts nothing again.
    for (QPushButton* (SettingsPage::*button)() const :
         {&SettingsPage::cancelButton, &SettingsPage::saveButton}) {
        auto* next = new SettingsPage;
        navigator.push(next, "設定");
        QSignalSpy nextChanged(next, &SettingsPage::phoneAccessChanged);
        EXPECT_TRUE(next->phoneAccessSection()->browserOnlyBox()->isChecked());
        // Only the cancelled page is changed, so the two rounds check different things: Cancel
        // drops a changed box, and saving an unchanged one emits no signal.
        if (button == &SettingsPage::cancelButton)
            next->phoneAccessSection()->browserOnlyBox()->setChecked(false);
        QTest::mouseClick((next->*button)(), Qt::LeftButton);
        EXPECT_TRUE(BrowserOnlySetting::stored());
        EXPECT_EQ(nextChanged.size(), 0);
    }
}

TEST(BrowserOnlySetting, EachStartOfTheServerCarriesTheOption) {
    ScratchPreferences preferences;
    // One launcher is asked three times: the choice has to be read at every call, not kept from
    // construction.
    ServerLauncher launcher(QStringLiteral("./Server/KAVELO_Server --exit-with-parent"));
    EXPECT_EQ(launcher.launchCommandLine(), "./Server/KAVELO_Server --exit-with-parent");
    BrowserOnlySetting::store(true);
    EXPECT_EQ(launcher.launchCommandLine(), "./Server/KAVELO_Server --exit-with-parent --paired-only");
    BrowserOnlySetting::store(false);
    EXPECT_EQ(launcher.launchCommandLine(), "./Server/KAVELO_Server --exit-with-parent");
}

// A signaling client of the server that the launcher runs, trusting only the certificate it wrote.
class Client {
  public:
    Client(const QString& certificatePath, quint16 port) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(certificatePath));
        _socket.setSslConfiguration(tls);
        QObject::connect(&_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { _received.append(text); });
        _socket.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(port)));
    }

    // Registers; true once "peers" came back, false when the server closed the connection instead.
    bool registers(const QString& id, Json extra = Json::object()) {
        if (!QTest::qWaitFor([&] { return _socket.state() == QAbstractSocket::ConnectedState; }, 20000))
            return false;
        Json data{{"name", "tester"}, {"id", id.toStdString()}, {"user_agent", "test/1"}};
        // Members of extra are added to the data and replace those of the same name.
        data.update(extra);
        _socket.sendTextMessage(QString::fromStdString(Json{{"type", "new"}, {"data", data}}.dump()));
        // A refusal closes the socket and an acceptance brings "peers", so either ends the wait
        // early. The wait's own result is not needed, since the socket's state is examined next.
        QTest::qWaitFor(
            [&] {
                return _socket.state() == QAbstractSocket::UnconnectedState ||
                       !_received.filter(R"("type":"peers")").isEmpty();
            },
            20000);
        return _socket.state() == QAbstractSocket::ConnectedState && !_received.isEmpty();
    }
    QWebSocketProtocol::CloseCode closeCode() const { return _socket.closeCode(); }

  private:
    QWebSocket _socket;
    QStringList _received;
};

// What a user expects: the choice holds once saved, for the server that is running, not from the next start.
TEST(BrowserOnlySetting, SavingItStartsTheServerAgainWhichThenServesPairedPagesOnly) {
    ScratchPreferences preferences;
    CapturedLog log;
    AsyncReports reports;
    QTemporaryDir certificates;
    QTcpServer probe;
    // Port 0 lets the system choose a free port; the probe is closed again so that the server can
    // listen on it.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    RootUnderTest app(QStringLiteral("'%1' --address 127.0.0.1 --port %2 --cert-dir '%3'")
                          .arg(QString::fromUtf8(KAVELO_SERVER_EXECUTABLE))
                          .arg(port)
                          .arg(certificates.path()));
    app.root->show();
    // Each start of the server logs one such line, so the count tells the second start from the
    // first.
    const auto listening = [&] {
        return log.lines.filter(ServerLauncher::kLogPrefix + QStringLiteral("listening on")).size();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return listening() == 1; }, 20000))
        << log.lines.join('\n').toStdString();
    const QString certificate = certificates.filePath("kavelo-server.crt");
    // The same kind of registration is refused further down, so this shows that the saved choice
    // makes the difference.
    EXPECT_TRUE(Client(certificate, port).registers("333001")) << "anyone may register while it is off";

    app.root->_handleMenuSelection("Settings");
    // The cast gives null when another screen is on top, and the test then stops before using it.
    auto* page = qobject_cast<SettingsPage*>(app.root->navigator().top());
    ASSERT_NE(page, nullptr);
    page->phoneAccessSection()->browserOnlyBox()->setChecked(true);
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listening() == 2; }, 20000))
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(app.root->serverLauncher().launchCount(), 2);
    EXPECT_TRUE(log.lines.contains(ServerLauncher::kLogPrefix +
                                   "serving only the application's client and paired phone browsers"));

    // The application's own client tells the secret of its browser QR code; the page that presents it is
    // served, anyone else is turned away.
    const std::string secret = "pairing-secret-of-the-browser-code-0123";
    // All three begin to connect here, but the order of registration matters: pc has to tell the
    // server the secret before page2 presents it. Each reads the certificate file anew, as it is
    // after the restart.
    Client pc(certificate, port), stranger(certificate, port), page2(certificate, port);
    ASSERT_TRUE(
        pc.registers("111111", {{"key", settings::ownClientKey().toStdString()}, {"pairing", secret}}));
    EXPECT_FALSE(stranger.registers("333002"));
    // The close code tells a refusal from a connection that merely failed.
    EXPECT_EQ(stranger.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_TRUE(page2.registers("222222", {{"pairing", secret}}));
    EXPECT_TRUE(reports.entries.isEmpty()) << reports.entries.join('\n').toStdString();
}

} // namespace

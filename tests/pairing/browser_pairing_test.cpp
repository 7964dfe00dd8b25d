// The button below the pairing panel that shows a phone browser where the phone page is: a second QR code
// and the URL of https://<address>:8086/, with the phone app's code left as it was.

#include "pairing_panel_fixture.h"
#include "qr_reader.h"

#include "view/server_launch/browser_pairing_panel.h"
#include "view/server_launch/child_widget.h"
#include "view/server_launch/pairing_qr_code.h"
#include "view/server_launch/parent_widget.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class BrowserPairing : public PairingPanelFixture {
  protected:
    BrowserPairing() : PairingPanelFixture(QSize(1280, 800), 10ms) {}
};

TEST_F(BrowserPairing, ButtonOpensASecondCodeWithThePageUrlAndLeavesTheAppCodeAlone) {
    auto* panel = showPanel();
    BrowserPairingPanel* browser = panel->browserPairing();
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->content()->qrText().has_value(); }, 10000));
    const QString appCode = "192.168.1.10-" + panel->content()->pairingToken;

    // Closed: one small button and nothing else to read.
    EXPECT_TRUE(browser->openButton()->isVisible());
    EXPECT_EQ(browser->openButton()->text(), QString("ブラウザで接続する"));
    EXPECT_FALSE(browser->details()->isVisible());
    EXPECT_FALSE(readQrCode(browser->grab().toImage()));

    QTest::mouseClick(browser->openButton(), Qt::LeftButton);
    EXPECT_FALSE(browser->openButton()->isVisible());
    ASSERT_TRUE(browser->details()->isVisible());
    // The pairing secret rides in the fragment, which a browser never sends in a request: 43 characters of
    // base64url, new for every panel.
    const QString secret = browser->pairingSecret();
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(secret).hasMatch()) << secret.toStdString();
    const QString url = "https://192.168.1.10:8086/#" + secret;
    EXPECT_EQ(readQrCode(browser->qrCode()->grab().toImage()), url);
    EXPECT_EQ(browser->urlLabel()->text(), url);
    {
        ParentWidget another(network);
        EXPECT_NE(another.browserPairing()->pairingSecret(), secret);
    }
    const QString steps = browser->stepsLabel()->text();
    for (const char* mention : {"1. ", "2. ", "3. ", "証明書", "Android", "iPhone"})
        EXPECT_TRUE(steps.contains(QString::fromUtf8(mention))) << mention;

    // The phone app's code is still the address and the token, at its own size.
    EXPECT_EQ(panel->content()->qrText(), appCode);
    EXPECT_EQ(readQrCode(panel->content()->grab().toImage()), appCode);
    EXPECT_EQ(panel->content()->qrCode()->width(), 320);
    // Both fit in the window, the second below the first.
    EXPECT_LE(browser->mapTo(&window, QPoint(0, browser->height())).y(), window.height());
    EXPECT_GT(
        browser->mapTo(&window, QPoint()).y(),
        panel->content()->qrCode()->mapTo(&window, QPoint(0, panel->content()->qrCode()->height())).y());
}

TEST_F(BrowserPairing, NoCodeUntilTheAddressIsKnownThenItFollowsTheAddress) {
    network->listing = "Media disconnected";
    auto* panel = showPanel();
    BrowserPairingPanel* browser = panel->browserPairing();
    QTest::mouseClick(browser->openButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return network->listings >= 2; }, 10000));
    EXPECT_FALSE(browser->pageUrl());
    EXPECT_FALSE(browser->qrCode()->symbol());
    EXPECT_FALSE(browser->urlLabel()->text().startsWith("https://"));

    network->listing = "inet 10.0.0.7/8";
    const QString url = "https://10.0.0.7:8086/#" + browser->pairingSecret();
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser->urlLabel()->text() == url; }, 10000));
    EXPECT_EQ(readQrCode(browser->qrCode()->grab().toImage()), url);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("KAVELO_SIGNALING_PORT"); // the port a phone uses: the product's own
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

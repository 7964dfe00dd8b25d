// The pairing panel: token, address discovery, QR code, and the panel as a whole on screen.

#include "fake_network_info.h"
#include "pairing_panel_fixture.h"
#include "qr_reader.h"

#include "models/logic/ip_address_info.h"
#include "platform/diagnostics/async_report.h"
#include "platform/net/system_network_info.h"
#include "view/server_launch/child_widget.h"
#include "view/server_launch/pairing_qr_code.h"
#include "view/server_launch/pairing_token.h"
#include "view/server_launch/parent_widget.h"
#include "view/window/navigator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A listing with traps around the wanted address: IPv6 lines come before it and a subnet mask,
// itself a dotted address, after it. A search that took the last match would return 255.255.255.0.
const QString kIpconfigWithIPv6First =
    QStringLiteral("Windows IP Configuration\r\n"
                   "\r\n"
                   "Ethernet adapter Ethernet:\r\n"
                   "   Connection-specific DNS Suffix  . : fritz.box\r\n"
                   "   Link-local IPv6 Address . . . . . : fe80::1c2b:3a4d:5e6f:7a8b%12\r\n"
                   "   IPv6 Address. . . . . . . . . . . : 2001:db8::20\r\n"
                   "   IPv4 Address. . . . . . . . . . . : 192.168.1.10\r\n"
                   "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n");

// Reports of unhandled asynchronous errors while the object lives.
struct AsyncErrors {
    QStringList contexts;
    // The observer holds a pointer to this object, so the destructor has to remove it before the
    // object goes. Create one before the calls whose errors it should catch.
    AsyncErrors() {
        diagnostics::setAsyncErrorObserver(
            [this](const QString& context, const QString&) { contexts << context; });
    }
    ~AsyncErrors() { diagnostics::setAsyncErrorObserver(nullptr); }
};

// Runs one discovery to its end, its announcement; fails the test unless exactly one ran.
void discover(IPAddressInfo& model) {
    // The spy has to be listening before the discovery starts, or an early announcement would be
    // missed and the wait below would time out.
    QSignalSpy changed(&model, &IPAddressInfo::changed);
    const int checksBefore = model.discoveriesStarted();
    // The model starts a discovery only when this flag is exactly false, so it is set again before
    // every run.
    model.isChecking = false;
    diagnostics::startWithoutWaiting(model.initConnectivity(), "test discovery");
    // Waiting this way runs the event loop, which the timers behind the fake network's answers
    // need in order to fire.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !changed.isEmpty(); }, 5000))
        << "the discovery announced nothing";
    EXPECT_EQ(model.discoveriesStarted(), checksBefore + 1);
    EXPECT_EQ(changed.size(), 1);
}

TEST(PairingToken, Is128LettersDrawnFromAll62) {
    const QRegularExpression form("^[a-zA-Z0-9]{128}$");
    QSet<QChar> seen;
    QSet<QString> tokens;
    // 40 tokens of 128 letters are 5120 draws, about 83 for each of the 62 letters, so a letter
    // missing from the set points to the generator and not to chance.
    for (int i = 0; i < 40; ++i) {
        const QString token = generateRandomString();
        ASSERT_TRUE(form.match(token).hasMatch()) << token.toStdString();
        tokens.insert(token);
        for (QChar letter : token)
            seen.insert(letter);
    }
    EXPECT_EQ(tokens.size(), 40);
    EXPECT_EQ(seen.size(), 62); // every letter of the alphabet can come up, the last ones too
}

TEST(AddressMatch, FirstDottedAddressInTheListing) {
    struct Case {
        const char* name;
        QString text;
        std::optional<QString> expected;
    };
    // These pin down how loose the match is: groups of one to three digits, with no word boundary
    // needed and no range check. In 1234.5.6.7 four digits are too many for a group, so the match
    // starts at the second one and gives 234.5.6.7.
    const Case cases[] = {
        {"plain", "IPv4 Address: 192.168.1.10", "192.168.1.10"},
        {"ipv6 lines first", kIpconfigWithIPv6First, "192.168.1.10"},
        {"linux ip listing",
         "4: eth0    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0\\       valid_lft forever",
         "10.0.0.5"},
        {"longer digit run", "1234.5.6.7", "234.5.6.7"},
        {"no check against 255", "999.999.999.999", "999.999.999.999"},
        {"first of two", "1.1.1.1 and 2.2.2.2", "1.1.1.1"},
        {"three groups only", "1.2.3", std::nullopt},
        {"never across a line", "10.0.\n0.5", std::nullopt},
        {"nothing", "Media disconnected", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPAddressInfo::firstDottedAddress(c.text), c.expected) << c.name;
}

TEST(ConnectionKind, DecidedByTheFirstUsableInterface) {
    using Interface = net::SystemNetworkInfo::Interface;
    // The variants show what the flags mean: wifiDown clears the first (up), only loopback sets
    // the second, and ethernetWithoutIPv4 clears the third (has an IPv4 address).
    const Interface loopback{QNetworkInterface::Loopback, true, true, true};
    const Interface wifi{QNetworkInterface::Wifi, true, false, true};
    const Interface wifiDown{QNetworkInterface::Wifi, false, false, true};
    const Interface ethernet{QNetworkInterface::Ethernet, true, false, true};
    const Interface ethernetWithoutIPv4{QNetworkInterface::Ethernet, true, false, false};
    const Interface virtualAdapter{QNetworkInterface::Virtual, true, false, true};
    struct Case {
        const char* name;
        std::vector<Interface> interfaces;
        net::ConnectionKind expected;
    };
    // The order of the list decides: with ethernet ahead of wifi the answer is Ethernet, but an
    // interface that is down, is loopback or has no IPv4 address is passed over and the next one
    // is taken.
    const Case cases[] = {
        {"none", {}, net::ConnectionKind::None},
        {"loopback only", {loopback}, net::ConnectionKind::None},
        {"wifi", {loopback, wifi}, net::ConnectionKind::Wifi},
        {"ethernet", {ethernet, wifi}, net::ConnectionKind::Ethernet},
        {"wifi down", {wifiDown, ethernet}, net::ConnectionKind::Ethernet},
        {"ethernet without address", {ethernetWithoutIPv4, wifi}, net::ConnectionKind::Wifi},
        {"anything else counts as wired", {virtualAdapter}, net::ConnectionKind::Ethernet},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::SystemNetworkInfo::kindFromInterfaces(c.interfaces), c.expected) << c.name;
}

TEST(PairingQr, LevelLAndTheSmallestVersion) {
    const QString token = generateRandomString();
    // Addresses of 7 to 15 characters: 136 to 144 bytes, version 7 (45 modules).
    for (const QString address :
         {"1.1.1.1", "10.0.0.10", "192.168.1.10", "192.168.100.200", "255.255.255.255"}) {
        const QByteArray text = (address + "-" + token).toUtf8();
        const auto symbol = PairingQrCode::encode(text);
        ASSERT_TRUE(symbol);
        EXPECT_EQ(symbol->version, 7) << text.size();
        // A QR symbol is 4 * version + 17 modules wide, so version 7 gives 45.
        EXPECT_EQ(symbol->width, 45);
    }
    // 154 bytes is the most version 7 holds at level L; one more needs version 8.
    EXPECT_EQ(PairingQrCode::encode(QByteArray(154, 'a'))->version, 7);
    EXPECT_EQ(PairingQrCode::encode(QByteArray(155, 'a'))->version, 8);
}

TEST(IPAddressInfo, LookupsFillTheAddress) {
    struct Case {
        const char* name;
        net::ConnectionKind kind;
        QString listing;
        std::optional<QString> wifiAddress;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"wired, ipconfig", net::ConnectionKind::Ethernet, kIpconfigWithIPv6First, "10.9.9.9",
         "192.168.1.10"},
        {"wired, nothing found", net::ConnectionKind::Ethernet, "Media disconnected", "10.9.9.9",
         std::nullopt},
        {"wifi", net::ConnectionKind::Wifi, kIpconfigWithIPv6First, "10.9.9.9", "10.9.9.9"},
        {"wifi without address", net::ConnectionKind::Wifi, kIpconfigWithIPv6First, std::nullopt,
         std::nullopt},
        {"no connection asks wifi", net::ConnectionKind::None, kIpconfigWithIPv6First, "10.1.1.1",
         "10.1.1.1"},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so the call counts checked below start from zero.
        auto network = std::make_shared<FakeNetworkInfo>();
        network->kind = c.kind;
        network->listing = c.listing;
        network->wifiAddress = c.wifiAddress;
        // An interval of zero switches the pacing off, so the discovery may start at once.
        IPAddressInfo model(network, 0ms);
        model.ipAddress = "0.0.0.0"; // a lookup that finds nothing clears an earlier address
        discover(model);
        EXPECT_EQ(model.ipAddress, c.expected) << c.name;
        EXPECT_EQ(model.connectionStatus, c.kind) << c.name;
        EXPECT_EQ(network->listings, c.kind == net::ConnectionKind::Ethernet ? 1 : 0) << c.name;
    }
}

TEST(IPAddressInfo, FailuresAreReportedAndKeepTheAddress) {
    AsyncErrors errors;
    auto network = std::make_shared<FakeNetworkInfo>();
    network->listing = "inet 192.168.1.10/24";
    IPAddressInfo model(network, 0ms);
    // One successful discovery first, so that there is an address for the failures to leave
    // untouched.
    discover(model);
    ASSERT_EQ(model.ipAddress, QString("192.168.1.10"));

    // A failing address command keeps the address; the discovery still ends with a change.
    network->failListing = true;
    // This spy outlives the call to discover, which uses one of its own, and goes on counting
    // through the failed connectivity check below.
    QSignalSpy changed(&model, &IPAddressInfo::changed);
    discover(model);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(model.ipAddress, QString("192.168.1.10"));
    EXPECT_EQ(errors.contexts, QStringList{"IPAddressInfo.getEthernetInfo"});

    // A failing connectivity check announces nothing.
    network->failCheck = true;
    // Started by hand because discover would wait for an announcement that must not come here. The
    // second reported error marks the end of the attempt instead.
    model.isChecking = false;
    diagnostics::startWithoutWaiting(model.initConnectivity(), "test discovery");
    EXPECT_TRUE(QTest::qWaitFor([&] { return errors.contexts.size() == 2; }, 5000));
    // Leaves time for a wrong, late announcement to show up; the one change still counted is from
    // the failed listing above.
    QTest::qWait(50);
    EXPECT_EQ(changed.size(), 1);
}

TEST(IPAddressInfo, StartsOnlyWhenTheFlagIsExactlyFalse) {
    auto network = std::make_shared<FakeNetworkInfo>();
    IPAddressInfo model(network, 0ms);
    // An unset flag must hold the discovery back just as true does, so a plain test for "not true"
    // in the model would fail here.
    for (const std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(true)}) {
        model.isChecking = flag;
        diagnostics::startWithoutWaiting(model.initConnectivity(), "test discovery");
        QTest::qWait(20);
        // The fake counts a check on entry, before its first suspension, so zero means the service
        // was not even asked.
        EXPECT_EQ(network->checks, 0);
    }
}

// A model disposed of while its discovery waits, or while a paced discovery is yet to start,
// leaves no coroutine of its own behind: whoever awaited the discovery is done at once, and the
// network answer that comes later is dropped.
TEST(IPAddressInfo, DisposalEndsTheDiscoveryUnderWay) {
    struct Case {
        const char* name;
        net::ConnectionKind kind;
        bool paced; // asked again within the minimum interval: the start is still to come
    };
    const Case cases[] = {
        {"waiting for the address command", net::ConnectionKind::Ethernet, false},
        {"waiting for the wifi address", net::ConnectionKind::Wifi, false},
        {"paced start pending", net::ConnectionKind::Ethernet, true},
    };
    for (const auto& c : cases) {
        auto network = std::make_shared<FakeNetworkInfo>();
        network->kind = c.kind;
        network->listing = "inet 192.168.1.10/24";
        // With 60 s between starts, the second discovery is still waiting for its turn when the
        // model is destroyed, however slow the machine.
        auto model = std::make_unique<IPAddressInfo>(network, c.paced ? 60s : 0ms);
        if (c.paced)
            discover(*model);
        // Set only after the paced case has finished its first discovery, which would otherwise
        // hang in its lookup.
        network->holdLookups = true;
        const int checksBefore = network->checks;

        bool ended = false;
        // The lambda has to stay a named local: its coroutine reaches the captured flag through
        // the closure object, after the call that started it has returned. The flag is set only if
        // the awaited discovery comes back to its caller.
        auto awaitDiscovery = [&](IPAddressInfo& info) -> QCoro::Task<> {
            co_await info.initConnectivity();
            ended = true;
        };
        model->isChecking = false;
        diagnostics::startWithoutWaiting(awaitDiscovery(*model), "test discovery");
        if (!c.paced) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return network->lookupsRunning == 1; }, 5000)) << c.name;
            EXPECT_FALSE(ended) << c.name;
            EXPECT_EQ(model->waitsUnderWay(), 2) << c.name; // the lookup, and the service inside it
        }

        // No event loop runs between this and the check below, so the destructor itself must
        // finish the discovery for whoever awaits it.
        model.reset();
        EXPECT_TRUE(ended) << c.name;
        network->releaseLookups(); // the service answers after all: nobody is left to take it
        // Gives a start that was wrongly left pending, or a late answer, the chance to run before
        // the counts are compared.
        QTest::qWait(50);
        EXPECT_EQ(network->lookupsRunning, 0) << c.name;
        // The paced discovery never got as far as asking the network; the other two had asked once
        // before the model went.
        EXPECT_EQ(network->checks, checksBefore + (c.paced ? 0 : 1)) << c.name;
    }
}

// The model may hold the network service last: a lookup that runs on after the model has gone
// keeps the service until the lookup ends, and not longer.
TEST(IPAddressInfo, ALookupUnderWayKeepsTheServiceAfterTheModelHasGone) {
    auto network = std::make_shared<FakeNetworkInfo>();
    network->listing = "inet 192.168.1.10/24";
    network->holdLookups = true;
    auto model = std::make_unique<IPAddressInfo>(network, 0ms);
    model->isChecking = false;
    diagnostics::startWithoutWaiting(model->initConnectivity(), "test discovery");
    ASSERT_TRUE(QTest::qWaitFor([&] { return network->lookupsRunning == 1; }, 5000));

    // Watches the service without keeping it alive, which a second shared pointer would do.
    const std::weak_ptr<FakeNetworkInfo> service = network;
    // A plain pointer is the way back to the fake once the test has given up its share. It is
    // valid only while the held lookup keeps the service, hence the assertion before it is used.
    FakeNetworkInfo* const lookups = network.get();
    // The test's share goes first and the model's next, which leaves the running lookup as the
    // last owner.
    network.reset();
    model.reset();
    ASSERT_FALSE(service.expired()) << "the service went while its lookup was under way";
    lookups->releaseLookups();
    // Checked without running the event loop: the lookup drops the last share as it ends, so the
    // fake may be destroyed while its own releaseLookups is on the stack. That function moves the
    // handles out of the member before resuming them for this to work.
    EXPECT_TRUE(service.expired());
}

TEST(SystemNetworkInfo, AddressCommandListsAnAddressOfThisMachine) {
    QSet<QString> ownAddresses;
    for (const auto& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            ownAddresses.insert(address.toString());
    // The command can only be compared with something if the machine has a real address, so one
    // without a network skips the test.
    if (ownAddresses.isEmpty())
        GTEST_SKIP() << "no IPv4 address besides loopback";
    net::SystemNetworkInfo network;
    // Empty until the command has answered, which tells an answer with no text apart from none at
    // all. If the command fails it stays empty and the wait below runs out.
    std::optional<QString> listing;
    auto run = [&]() -> QCoro::Task<> { listing = co_await network.wiredAddressListing(); };
    diagnostics::startWithoutWaiting(run(), "test listing");
    ASSERT_TRUE(QTest::qWaitFor([&] { return listing.has_value(); }, 20000));
    const auto address = IPAddressInfo::firstDottedAddress(*listing);
    ASSERT_TRUE(address) << listing->toStdString();
    // With several interfaces it is not fixed which address comes first, so any address of this
    // machine will do.
    EXPECT_TRUE(ownAddresses.contains(*address)) << address->toStdString();
}

class PairingPanel : public PairingPanelFixture {
  protected:
    // The window height matters: the code is drawn at 40 % of it, and 800 gives the 320 pixels
    // expected below.
    PairingPanel() : PairingPanelFixture(QSize(900, 800), 1s) {}
};

TEST_F(PairingPanel, GrabOfThePanelDecodesToAddressAndToken) {
    auto* panel = showPanel();
    ChildWidget* content = panel->content();
    // The first discovery has to finish before there is an address to encode, so the code appears
    // only after the event loop has run for a while.
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->qrCode()->symbol().has_value(); }, 10000));
    EXPECT_EQ(content->qrCode()->width(), 320); // 40 % of the window's height
    EXPECT_EQ(content->qrCode()->accessibleName(), QString("qr code"));
    // The whole panel is grabbed, not the code alone, so the code must also be readable among
    // everything drawn around it.
    const auto text = readQrCode(panel->grab().toImage());
    ASSERT_TRUE(text) << "no QR code found in the panel";
    EXPECT_EQ(*text, "192.168.1.10-" + content->pairingToken);
}

TEST_F(PairingPanel, DrawsNoCodeWhileNoAddressIsKnown) {
    network->listing = "Media disconnected";
    auto* panel = showPanel();
    // The fake counts a listing when the lookup begins, before its answer is in, so a second build
    // of the content is awaited too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return network->listings >= 1 && panel->content()->buildCount() >= 2; },
                                10000));
    EXPECT_FALSE(panel->content()->qrText());
    EXPECT_FALSE(panel->content()->qrCode()->symbol());
    EXPECT_FALSE(readQrCode(panel->grab().toImage()));
}

TEST_F(PairingPanel, TokenStaysForThePanelAndChangesWithANewOne) {
    // A short interval brings several discoveries, and so several rebuilds, within moments; the
    // token has to survive each of them.
    auto* panel = showPanel(10ms);
    const QString token = panel->content()->pairingToken;
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->content()->buildCount() >= 4; }, 10000));
    EXPECT_EQ(panel->content()->pairingToken, token);
    EXPECT_EQ(panel->content()->qrText(), "192.168.1.10-" + token);
    // Never shown and without a parent: the token is there as soon as the panel is built.
    ParentWidget another(network);
    EXPECT_NE(another.content()->pairingToken, token);
}

TEST_F(PairingPanel, DiscoveriesRunOneAtATimePacedAndOnlyWhileShown) {
    // Gives each lookup enough length for a second one to overlap it if the panel allowed that.
    network->lookupTime = 80ms;
    QElapsedTimer clock;
    // Started before the panel exists, so the elapsed time covers every lookup. Four starts at 200
    // ms apart need at least 600 ms, and 600 / 200 + 1 allows exactly four.
    clock.start();
    auto* panel = showPanel(200ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return network->listings >= 4; }, 20000));
    EXPECT_EQ(network->mostLookupsAtOnce, 1);
    // No more starts than one per interval (a slow machine only makes fewer).
    EXPECT_LE(network->listings, clock.elapsed() / 200 + 1);

    panel->hide();
    // Longer than one interval and one lookup together, 200 + 80 ms, so whatever was due has
    // settled before the count is taken.
    QTest::qWait(300); // a discovery under way may still finish
    const int whileHidden = network->listings;
    // Three intervals long: a panel that kept asking while hidden would be caught.
    QTest::qWait(600);
    EXPECT_EQ(network->listings, whileHidden);

    panel->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return network->listings > whileHidden; }, 10000));

    // Deleting the panel also takes it out of its parent window, so the fixture's teardown does
    // not find it again.
    delete panel;
    const int afterRemoval = network->listings;
    QTest::qWait(600);
    EXPECT_EQ(network->listings, afterRemoval);
}

TEST_F(PairingPanel, ReturnButtonLeavesTheScreenShowingIt) {
    ui::Navigator navigator;
    navigator.resize(900, 800);
    // A screen underneath gives the return button something to go back to; the depth then falls
    // from 2 to 1.
    navigator.push(new QWidget, "home");
    auto* page = new ParentWidget(network);
    navigator.push(page, "call");
    navigator.show();
    ASSERT_EQ(navigator.depth(), 2);
    QTest::mouseClick(page->content()->backButton(), Qt::LeftButton);
    EXPECT_EQ(navigator.depth(), 1);
}

} // namespace

int main(int argc, char** argv) {
    // Tests run without a display unless the caller has already chosen a platform. This must come
    // before the QApplication, which loads the platform plugin as it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Has to exist before any widget does; the fixtures create their windows inside RUN_ALL_TESTS,
    // so they come later.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

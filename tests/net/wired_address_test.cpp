// Which address the pairing panel's wired lookup gives on a PC with several adapters: the one of the
// adapter the PC reaches the network through, from `ipconfig` output in English and Japanese, and on
// Linux from the default route, there also with the real `ip` command in a network namespace.

#include "platform/net/ipconfig_output.h"
#include "platform/net/system_network_info.h"
#include "support/child_sanitizer_reports.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Gives each line, the last one included, the CRLF end of Windows output. The replacements in the
// tests below search for that CRLF and would silently change nothing without it.
QString lines(const QStringList& text) {
    return text.join("\r\n") + "\r\n";
}

// Three adapters each, a virtual one first.
const QString kEnglishHyperVFirst = lines({
    "",
    "Windows IP Configuration",
    "",
    "",
    "Ethernet adapter vEthernet (Default Switch):",
    "",
    "   Connection-specific DNS Suffix  . :",
    "   Link-local IPv6 Address . . . . . : fe80::5d1e:2b3c:4d5e:6f70%28",
    "   IPv4 Address. . . . . . . . . . . : 172.23.80.1",
    "   Subnet Mask . . . . . . . . . . . : 255.255.240.0",
    "   Default Gateway . . . . . . . . . :",
    "",
    "Ethernet adapter Ethernet:",
    "",
    "   Connection-specific DNS Suffix  . : fritz.box",
    "   IPv6 Address. . . . . . . . . . . : 2001:db8::20",
    "   Link-local IPv6 Address . . . . . : fe80::1c2b:3a4d:5e6f:7a8b%12",
    "   IPv4 Address. . . . . . . . . . . : 192.168.1.10",
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.0",
    "   Default Gateway . . . . . . . . . : fe80::1%12",
    "                                       192.168.1.1",
    "",
    "Wireless LAN adapter Wi-Fi:",
    "",
    "   Media State . . . . . . . . . . . : Media disconnected",
    "   Connection-specific DNS Suffix  . :",
});

// Only the Wi-Fi adapter, listed last, has a value after its gateway label. The two before it have
// IPv4 addresses but an empty gateway, so taking the first address, or the first gateway label,
// would give the wrong adapter.
const QString kEnglishVirtualBoxAndVpnFirst = lines({
    "Windows IP Configuration",
    "",
    "Ethernet adapter VirtualBox Host-Only Network:",
    "",
    "   Connection-specific DNS Suffix  . :",
    "   Link-local IPv6 Address . . . . . : fe80::a1b2:c3d4:e5f6:1234%7",
    "   IPv4 Address. . . . . . . . . . . : 192.168.56.1",
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.0",
    "   Default Gateway . . . . . . . . . :",
    "",
    "PPP adapter Office VPN:",
    "",
    "   Connection-specific DNS Suffix  . :",
    "   IPv4 Address. . . . . . . . . . . : 10.8.0.6",
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.255",
    "   Default Gateway . . . . . . . . . :",
    "",
    "Wireless LAN adapter Wi-Fi:",
    "",
    "   Connection-specific DNS Suffix  . : home",
    "   Link-local IPv6 Address . . . . . : fe80::9f8e:7d6c:5b4a:3921%18",
    "   IPv4 Address. . . . . . . . . . . : 192.168.0.23",
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.0",
    "   Default Gateway . . . . . . . . . : 192.168.0.1",
});

// The wanted adapter has an IPv6 gateway on the labelled line and the IPv4 one on an unlabelled
// line beneath it. Its address also follows several IPv6 lines, so the lookup has to tell the two
// kinds apart under Japanese labels.
const QString kJapaneseWslFirst = lines({
    "",
    "Windows IP 構成",
    "",
    "",
    "イーサネット アダプター vEthernet (WSL):",
    "",
    "   接続固有の DNS サフィックス . . . . .:",
    "   リンクローカル IPv6 アドレス. . . . .: fe80::e4b1:77ff:fe01:2a3b%45",
    "   IPv4 アドレス . . . . . . . . . . . .: 172.29.160.1",
    "   サブネット マスク . . . . . . . . . .: 255.255.240.0",
    "   デフォルト ゲートウェイ . . . . . . .:",
    "",
    "イーサネット アダプター イーサネット:",
    "",
    "   接続固有の DNS サフィックス . . . . .: flets-east.jp",
    "   IPv6 アドレス . . . . . . . . . . . .: 2001:db8:1234::10",
    "   一時 IPv6 アドレス. . . . . . . . . .: 2001:db8:1234::abcd",
    "   リンクローカル IPv6 アドレス. . . . .: fe80::1c2b:3a4d:5e6f:7a8b%12",
    "   IPv4 アドレス . . . . . . . . . . . .: 192.168.10.20",
    "   サブネット マスク . . . . . . . . . .: 255.255.255.0",
    "   デフォルト ゲートウェイ . . . . . . .: fe80::1%12",
    "                                          192.168.10.1",
    "",
    "Wireless LAN adapter Wi-Fi:",
    "",
    "   メディアの状態. . . . . . . . . . . .: メディアは接続されていません",
    "   接続固有の DNS サフィックス . . . . .:",
});

const QString kJapaneseHyperVAndBluetoothFirst = lines({
    "Windows IP 構成",
    "",
    "イーサネット アダプター vEthernet (Default Switch):",
    "",
    "   接続固有の DNS サフィックス . . . . .:",
    "   IPv4 アドレス . . . . . . . . . . . .: 172.18.48.1",
    "   サブネット マスク . . . . . . . . . .: 255.255.240.0",
    "   デフォルト ゲートウェイ . . . . . . .:",
    "",
    "イーサネット アダプター Bluetooth ネットワーク接続:",
    "",
    "   メディアの状態. . . . . . . . . . . .: メディアは接続されていません",
    "",
    "Wireless LAN adapter Wi-Fi:",
    "",
    "   接続固有の DNS サフィックス . . . . .:",
    "   IPv4 アドレス . . . . . . . . . . . .: 192.168.3.7",
    "   サブネット マスク . . . . . . . . . .: 255.255.255.0",
    "   デフォルト ゲートウェイ . . . . . . .: 192.168.3.1",
});

// An adapter is chosen when it has both a gateway and an IPv4 address, and the first such adapter
// wins. If there is none, the first IPv4 address in the text is used, and text without one gives
// no value.
TEST(IpconfigOutput, TheAdapterWithADefaultGatewayGivesTheAddress) {
    struct Case {
        const char* name;
        QString output;
        std::optional<QString> expected;
    };
    QString noGatewayAnywhere = kEnglishHyperVFirst;
    noGatewayAnywhere.replace("   Default Gateway . . . . . . . . . : fe80::1%12\r\n", "")
        .replace("                                       192.168.1.1\r\n", "");
    QString gatewayWithoutIPv4First = kEnglishVirtualBoxAndVpnFirst;
    gatewayWithoutIPv4First.replace("   IPv4 Address. . . . . . . . . . . : 10.8.0.6\r\n", "")
        .replace("   Subnet Mask . . . . . . . . . . . : 255.255.255.255\r\n"
                 "   Default Gateway . . . . . . . . . :\r\n",
                 "   Default Gateway . . . . . . . . . : ::\r\n");
    QString twoGateways = kEnglishVirtualBoxAndVpnFirst;
    twoGateways.replace("   Subnet Mask . . . . . . . . . . . : 255.255.255.255\r\n"
                        "   Default Gateway . . . . . . . . . :\r\n",
                        "   Subnet Mask . . . . . . . . . . . : 255.255.255.255\r\n"
                        "   Default Gateway . . . . . . . . . : 10.8.0.1\r\n");
    const Case cases[] = {
        {"English, Hyper-V first, IPv4 gateway under the IPv6 one", kEnglishHyperVFirst, "192.168.1.10"},
        {"English, VirtualBox and VPN first, gateway on its line", kEnglishVirtualBoxAndVpnFirst,
         "192.168.0.23"},
        {"Japanese, WSL first, IPv4 gateway under the IPv6 one", kJapaneseWslFirst, "192.168.10.20"},
        {"Japanese, Hyper-V and Bluetooth first", kJapaneseHyperVAndBluetoothFirst, "192.168.3.7"},
        {"Japanese with LF line ends", QString(kJapaneseWslFirst).replace("\r\n", "\n"), "192.168.10.20"},
        // Without a gateway the first address stays, as before.
        {"no gateway anywhere", noGatewayAnywhere, "172.23.80.1"},
        {"a gateway but no IPv4 address", gatewayWithoutIPv4First, "192.168.0.23"},
        {"two with a gateway: the first", twoGateways, "10.8.0.6"},
        {"other output: the first address", "4: eth0    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0",
         "10.0.0.5"},
        {"nothing", "Media disconnected", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::IpconfigOutput::preferredAddress(c.output), c.expected) << c.name;
}

// The input is the text of `ip route` for default routes, one to a line. The smallest metric wins
// wherever it stands: 100 on the second line beats 600 on the first, and a route with no metric
// beats both kinds because it counts as 0.
TEST(DefaultRoute, TheRouteTheSystemUsesNamesTheInterface) {
    struct Case {
        const char* name;
        QString routes;
        // No value when there is no route, or when the route names no device.
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"one", "default via 192.0.2.1 dev eth0 \n", "eth0"},
        {"lowest metric wins",
         "default via 10.0.0.1 dev wlan0 proto dhcp src 10.0.0.7 metric 600 \n"
         "default via 192.168.1.1 dev enp3s0 proto dhcp src 192.168.1.10 metric 100 \n",
         "enp3s0"},
        {"no metric counts as 0", "default via 10.0.0.1 dev wlan0 metric 600\ndefault dev wg0 scope link\n",
         "wg0"},
        {"equal metrics: the first", "default via 10.0.0.1 dev eth1\ndefault via 10.0.1.1 dev eth2\n",
         "eth1"},
        {"no device", "default via 10.0.0.1\n", std::nullopt},
        {"none", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::SystemNetworkInfo::defaultRouteInterface(c.routes), c.expected) << c.name;
}

// Moving the default route's rows to the front lets a lookup that falls back to the first address
// find the right one. The rows are regrouped and never dropped, so the other addresses remain
// available.
TEST(DefaultRoute, ItsInterfaceIsListedFirstTheRestInOrder) {
    const QString listing = "3: vboxnet0    inet 192.168.56.1/24 brd 192.168.56.255 scope global vboxnet0\n"
                            "4: eth0    inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0\n"
                            "4: eth0    inet 192.168.1.11/24 scope global secondary eth0\n"
                            "5: eth10    inet 10.0.0.5/8 scope global eth10";
    // The listing has no final newline, so splitting gives exactly four rows, and joining them
    // again reproduces it character for character in the unknown-name case.
    const QStringList rows = listing.split('\n');
    struct Case {
        const char* name;
        QString interfaceName;
        QStringList expected;
    };
    // eth0 has two rows, and both must move together in their old order; eth10 checks a row taken
    // from the very end.
    const Case cases[] = {
        {"moved to the front", "eth0", {rows[1], rows[2], rows[0], rows[3]}},
        {"the last one", "eth10", {rows[3], rows[0], rows[1], rows[2]}},
        {"unknown name", "wlan0", rows},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::SystemNetworkInfo::withInterfaceFirst(listing, c.interfaceName), c.expected.join('\n'))
            << c.name;
}

#ifdef Q_OS_LINUX
// The real `ip` command in a network namespace of its own (no root needed): a virtual adapter
// holds the lowest interface number, so `ip` lists it first.
TEST(WiredAddressOnLinux, TheDefaultRouteInterfaceWinsOverAVirtualAdapterListedFirst) {
    // A trial run: `unshare -rn` maps the user to root in new user and network namespaces, and
    // adding a veth pair there shows whether this machine permits it. The pair vanishes with the
    // namespace when the command ends.
    QProcess check;
    check.start("unshare", {"-rn", "ip", "link", "add", "t0", "type", "veth", "peer", "name", "t1"});
    // waitForFinished() is also false when `unshare` cannot be started, so a missing tool skips
    // the test just as a refused namespace does.
    if (!check.waitForFinished(10000) || check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0)
        GTEST_SKIP() << "no network namespace of our own here: "
                     << check.readAllStandardError().toStdString();

    // The vboxnet0 pair is created first to get the lower interface numbers. Both ends of each
    // pair are brought up because a veth end has no carrier while its peer is down. The && chain
    // stops at the first command that fails, so the probe never runs on a half-built network.
    const QString adapters = "ip link add vboxnet0 type veth peer name vboxnet0p && "
                             "ip addr add 192.168.56.1/24 dev vboxnet0 && "
                             "ip link set vboxnet0 up && ip link set vboxnet0p up && "
                             "ip link add eth1 type veth peer name eth1p && "
                             "ip addr add 10.2.0.2/24 dev eth1 && "
                             "ip link set eth1 up && ip link set eth1p up";
    struct Case {
        const char* name;
        QString route;
        QString expected;
    };
    const Case cases[] = {
        {"default route on the second", "ip route add default via 10.2.0.1 dev eth1", "10.2.0.2"},
        {"no default route: the first listed", "true", "192.168.56.1"},
    };
    for (const auto& c : cases) {
        QProcess probe;
        // Error text from the shell, `ip` or the probe lands in the same output, so the failure
        // messages below show it.
        probe.setProcessChannelMode(QProcess::MergedChannels);
        ChildSanitizerReports sanitizerReports;
        // setProcessEnvironment() replaces the whole environment, so it starts from the inherited
        // one; PATH, for instance, is needed to find the commands.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        sanitizerReports.applyTo(environment);
        probe.setProcessEnvironment(environment);
        // Each case gets a new namespace, so the same adapter names can be created again. `exec`
        // puts the probe in the place of the shell, and the exit code read below is the probe's
        // own.
        probe.start("unshare",
                    {"-rn", "sh", "-c", adapters + " && " + c.route + " && exec '" WIRED_ADDRESS_PROBE "'"});
        // Blocks without an event loop. On a timeout the assertion leaves the test, and the
        // destructor of QProcess kills the process.
        ASSERT_TRUE(probe.waitForFinished(20000)) << c.name;
        const QString output = QString::fromLocal8Bit(probe.readAll());
        // Multiline mode lets ^ and $ match at line ends, so the address line is found even among
        // other output.
        const auto found =
            QRegularExpression("^address: (.*)$", QRegularExpression::MultilineOption).match(output);
        // A probe that failed prints `failed:` instead of `address:`, so it stops here with its
        // output shown rather than comparing an empty capture.
        ASSERT_TRUE(found.hasMatch()) << c.name << "\n" << output.toStdString();
        EXPECT_EQ(found.captured(1), c.expected) << c.name << "\n" << output.toStdString();
        // The probe starts from exit code 1 and sets 0 only after printing the address, so this
        // confirms that the lookup ran to its end.
        EXPECT_EQ(probe.exitCode(), 0) << c.name << "\n" << output.toStdString();
        EXPECT_FALSE(ChildSanitizerReports::containsReport(output)) << output.toStdString();
        sanitizerReports.check(QStringLiteral("the probe"));
    }
}
#endif

} // namespace

int main(int argc, char** argv) {
    // The application object exists before the tests run and outlives them. Its event loop is
    // never started, which is why the tests wait for their processes with blocking calls.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

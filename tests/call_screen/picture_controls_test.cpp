// The call screen's picture controls, from keys to what the views paint and what is stored: mirror
// and rotation (kept for the next call), freeze while the call goes on, and snapshots written as
// PNG files. Real server over TLS and a test-side peer; the fake media engine's renderer carries a
// picture of known content.

#include "fake_network_info.h"
#include "manual_timers.h"
#include "test_peer.h"

#include "fakes/fake_media_engine.h"
#include "platform/media/video_view.h"
#include "platform/prefs/preference_store.h"
#include "support/test_server.h"
#include "view/mirror/picture_controls.h"
#include "view/mirror/snapshot_file.h"
#include "view/src/call_sample/call_sample.h"
#include "view/window/navigator.h"

#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QColor R = Qt::red, G = Qt::green, B = Qt::blue, W = Qt::white, Y = Qt::yellow;

// Four quadrants (red, green / blue, white): every turn and flip of it looks different.
QImage quadrants(QSize size, QColor topLeft = R) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    const int w = size.width() / 2, h = size.height() / 2;
    painter.fillRect(0, 0, w, h, topLeft);
    painter.fillRect(w, 0, size.width() - w, h, G);
    painter.fillRect(0, h, w, size.height() - h, B);
    painter.fillRect(w, h, size.width() - w, size.height() - h, W);
    return image;
}

// Top left, top right, bottom left, bottom right: the middles of the quarters of `area`.
std::vector<QColor> quarters(const QImage& image, const QRect& area) {
    std::vector<QColor> colours;
    for (const auto& [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}})
        colours.push_back(
            image.pixelColor(area.left() + int(fx * area.width()), area.top() + int(fy * area.height())));
    return colours;
}

std::string names(const std::vector<QColor>& colours) {
    std::string text;
    for (const auto& colour : colours)
        text += colour.name().toStdString() + " ";
    return text;
}

class PictureControls : public ::testing::Test {
  protected:
    void SetUp() override {
        server.applyToEnvironment();
        network->listing = "inet 192.168.1.10/24";
        navigator.resize(800, 600);
        navigator.push(new QWidget, "home");
        navigator.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&navigator));
    }
    void TearDown() override { closeScreen(); }

    // Opens the call screen on the preference file, takes a call from a new peer and shows
    // `frame` as the peer's picture.
    void openInCall(const QImage& frame, QString snapshotFolder = {}) {
        CallSample::Dependencies dependencies;
        dependencies.timers = timers;
        dependencies.networkInfo = network;
        dependencies.preferences = std::make_shared<prefs::PreferenceStore>(
            std::make_unique<QSettings>(preferencesFile(), QSettings::IniFormat));
        dependencies.snapshotFolder =
            snapshotFolder.isEmpty() ? pictures.filePath("Pictures") : snapshotFolder;
        screen = new CallSample(server.host(), media, dependencies);
        navigator.push(screen, CallSample::kTitle);
        ASSERT_TRUE(QTest::qWaitFor([this] { return screen->ownId().has_value(); }, 20000));

        caller = std::make_unique<TestPeer>(QString::number(710000 + ++peers), server.port(),
                                            server.certificatePath());
        ASSERT_TRUE(caller->waitForPeer(*screen->ownId()));
        caller->offer(*screen->ownId());
        ASSERT_TRUE(caller->waitFor("answer")) << "the screen did not answer";
        ASSERT_TRUE(screen->callActive());
        ASSERT_FALSE(media.peerConnections.empty());
        media.peerConnections.back()->emitAddStream(media.makeRemoteStream());
        remote().deliverFrame(frame);
        ASSERT_EQ(screen->remoteViews().size(), 2u);
    }
    void closeScreen() {
        delete screen.data();
        caller.reset();
        QTest::qWait(100); // the engine's close and the renderers' disposal
    }

    fakes::FakeVideoRenderer& remote() {
        return static_cast<fakes::FakeVideoRenderer&>(*screen->remoteStreamRenderer());
    }
    // As a user presses it, on the picture.
    void press(Qt::Key key) { QTest::keyClick(screen->remoteViews()[1], key); }
    // The picture as the window shows it (the stacked views paint it once between them).
    std::vector<QColor> shown() {
        auto* top = screen->remoteViews()[1];
        const QRect picture = top->pictureRect().toAlignedRect().translated(top->mapTo(&navigator, QPoint()));
        return quarters(navigator.grab().toImage(), picture);
    }

    QString preferencesFile() const { return preferencesFolder.filePath("preferences.ini"); }
    QVariant stored(const QString& key) const {
        return QSettings(preferencesFile(), QSettings::IniFormat).value(key);
    }
    QStringList snapshots() const {
        return QDir(pictures.filePath("Pictures")).entryList({"*.png"}, QDir::Files, QDir::Name);
    }
    // Presses S and waits for the file (or the failure).
    QList<QVariant> snapshot() {
        QSignalSpy finished(screen->pictureControls(), &::PictureControls::snapshotFinished);
        press(Qt::Key_S);
        EXPECT_TRUE(finished.wait(15000)) << "no snapshot result";
        return finished.isEmpty() ? QList<QVariant>{QString(), QString()} : finished.takeFirst();
    }

    TestServer server;
    fakes::FakeMediaEngine media;
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::shared_ptr<FakeNetworkInfo> network = std::make_shared<FakeNetworkInfo>();
    QTemporaryDir preferencesFolder;
    QTemporaryDir pictures;
    ui::Navigator navigator;
    QPointer<CallSample> screen;
    std::unique_ptr<TestPeer> caller;
    int peers = 0;
};

TEST_F(PictureControls, MirrorAndRotationKeysTurnThePictureAndTheNextCallKeepsThem) {
    openInCall(quadrants({320, 180}));
    EXPECT_EQ(shown(), (std::vector{R, G, B, W})) << "the picture must look as received until a key is used";
    EXPECT_FALSE(stored("mirrorFlip").isValid());

    struct Step {
        Qt::Key key;
        std::vector<QColor> expected;
        double flip, rotation; // stored afterwards
    };
    const Step steps[] = {
        {Qt::Key_M, {G, R, W, B}, 1, 0},  // mirrored: left and right swap
        {Qt::Key_R, {R, B, G, W}, 1, 90}, // turned clockwise, then mirrored on screen
        {Qt::Key_R, {B, W, R, G}, 1, 180},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
        press(step.key);
        EXPECT_EQ(shown(), step.expected) << names(shown());
        EXPECT_EQ(stored("mirrorFlip").toDouble(), step.flip);
        EXPECT_EQ(stored("mirrorRotation").toDouble(), step.rotation);
    }

    // The next call, on a new screen, starts as the keys left it.
    closeScreen();
    openInCall(quadrants({320, 180}));
    EXPECT_TRUE(screen->pictureControls()->mirrored());
    EXPECT_EQ(screen->pictureControls()->viewRotation(), 180);
    EXPECT_EQ(shown(), (std::vector{B, W, R, G})) << names(shown());
}

TEST_F(PictureControls, KeysDoNothingWhileNoCallIsShown) {
    CallSample::Dependencies dependencies;
    dependencies.timers = timers;
    dependencies.networkInfo = network;
    dependencies.preferences = std::make_shared<prefs::PreferenceStore>(
        std::make_unique<QSettings>(preferencesFile(), QSettings::IniFormat));
    dependencies.snapshotFolder = pictures.filePath("Pictures");
    screen = new CallSample(server.host(), media, dependencies);
    navigator.push(screen, CallSample::kTitle);
    ASSERT_TRUE(QTest::qWaitFor([this] { return screen->ownId().has_value(); }, 20000));

    for (const Qt::Key key : {Qt::Key_M, Qt::Key_R, Qt::Key_Space, Qt::Key_S})
        QTest::keyClick(screen, key);
    QTest::qWait(300);
    EXPECT_FALSE(screen->pictureControls()->mirrored());
    EXPECT_EQ(screen->pictureControls()->viewRotation(), 0);
    EXPECT_FALSE(screen->pictureControls()->frozen());
    EXPECT_FALSE(stored("mirrorFlip").isValid());
    EXPECT_FALSE(stored("mirrorRotation").isValid());
    EXPECT_TRUE(snapshots().isEmpty());
}

TEST_F(PictureControls, FreezeHoldsThePictureWhileTheCallAndItsTimersGoOn) {
    openInCall(quadrants({320, 180}));
    timers->advance(0ms); // arms the hang-up timer
    ASSERT_FALSE(screen->pictureControls()->overlays().frozenBadge()->isVisible());

    press(Qt::Key_Space);
    ASSERT_TRUE(screen->pictureControls()->frozen());
    EXPECT_TRUE(screen->pictureControls()->overlays().frozenBadge()->isVisible());
    EXPECT_EQ(screen->pictureControls()->overlays().frozenBadge()->text(), "一時停止中");
    // The phone's picture changes; the renderer has it, the views keep the frozen one.
    remote().deliverFrame(quadrants({320, 180}, Y));
    EXPECT_EQ(shown(), (std::vector{R, G, B, W})) << names(shown());

    press(Qt::Key_PageDown); // the presenter's key resumes as Space does
    EXPECT_FALSE(screen->pictureControls()->frozen());
    EXPECT_FALSE(screen->pictureControls()->overlays().frozenBadge()->isVisible());
    EXPECT_EQ(shown(), (std::vector{Y, G, B, W})) << names(shown());

    // Frozen again, the display time still ends the call.
    press(Qt::Key_Space);
    ASSERT_TRUE(screen->pictureControls()->frozen());
    timers->advance(std::chrono::seconds(300 + 7));
    EXPECT_TRUE(caller->waitFor("bye")) << "the hang-up timer did not end the frozen call";
    EXPECT_TRUE(QTest::qWaitFor([&] { return navigator.depth() == 1; }, 5000));
}

TEST_F(PictureControls, ADropOutMarksTheLastPictureAsNotLiveUntilTheLinkIsBack) {
    openInCall(quadrants({320, 180}));
    auto& connection = *media.peerConnections.back();
    connection.emitIceConnectionState(media::RTCIceConnectionState::Connected);
    ASSERT_FALSE(screen->pictureControls()->overlays().linkBadge()->isVisible());

    connection.emitIceConnectionState(media::RTCIceConnectionState::Disconnected);
    EXPECT_TRUE(screen->pictureControls()->overlays().linkBadge()->isVisible());
    EXPECT_EQ(screen->pictureControls()->overlays().linkBadge()->text(), "接続が不安定です");
    EXPECT_EQ(shown(), (std::vector{R, G, B, W})) << "the last picture stays";
    EXPECT_TRUE(screen->callActive());

    connection.emitIceConnectionState(media::RTCIceConnectionState::Connected);
    EXPECT_FALSE(screen->pictureControls()->overlays().linkBadge()->isVisible());
}

TEST_F(PictureControls, SnapshotIsThePictureAsShownAtTheReceivedSize) {
    // The view is far smaller than the picture; the file is not.
    openInCall(quadrants({1280, 720}));
    press(Qt::Key_R);
    press(Qt::Key_M);
    const std::vector<QColor> onScreen = shown();
    ASSERT_EQ(onScreen, (std::vector{R, B, G, W})) << names(onScreen);

    const QList<QVariant> first = snapshot();
    const QString path = first[0].toString();
    ASSERT_FALSE(path.isEmpty()) << first[1].toString().toStdString();
    EXPECT_TRUE(
        QFileInfo(path).fileName().contains(QRegularExpression("^kavelo-\\d{8}-\\d{6}(-\\d+)?\\.png$")))
        << path.toStdString();
    const QImage saved(path);
    ASSERT_FALSE(saved.isNull()) << "the file does not decode as an image";
    EXPECT_EQ(saved.size(), QSize(720, 1280));
    EXPECT_EQ(quarters(saved, saved.rect()), onScreen) << names(quarters(saved, saved.rect()));
    // The note names the file, for a few seconds.
    ASSERT_TRUE(screen->pictureControls()->overlays().note()->isVisible());
    EXPECT_EQ(screen->pictureControls()->overlays().note()->text(),
              "保存しました: " + QFileInfo(path).fileName());
    timers->advance(PictureOverlays::kNoteDuration);
    EXPECT_FALSE(screen->pictureControls()->overlays().note()->isVisible());

    // Frozen, the snapshot is the frozen picture, not the phone's latest; the first file stays.
    press(Qt::Key_Space);
    remote().deliverFrame(quadrants({1280, 720}, Y));
    const QString second = snapshot()[0].toString();
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second, path);
    EXPECT_EQ(quarters(QImage(second), QImage(second).rect()), onScreen);
    EXPECT_EQ(quarters(QImage(path), QImage(path).rect()), onScreen);
    EXPECT_EQ(snapshots().size(), 2);
}

TEST_F(PictureControls, SnapshotThatCannotBeWrittenSaysSoOnThePicture) {
    // A folder cannot be made below a plain file.
    QFile blocker(pictures.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    openInCall(quadrants({320, 180}), blocker.fileName() + "/Pictures");

    const QList<QVariant> result = snapshot();
    EXPECT_TRUE(result[0].toString().isEmpty());
    EXPECT_FALSE(result[1].toString().isEmpty());
    ASSERT_TRUE(screen->pictureControls()->overlays().note()->isVisible());
    EXPECT_TRUE(screen->pictureControls()->overlays().note()->text().startsWith("保存できませんでした: "))
        << screen->pictureControls()->overlays().note()->text().toStdString();
    EXPECT_TRUE(screen->pictureControls()->overlays().note()->text().contains("not-a-folder"))
        << "the note should say where";
    EXPECT_EQ(shown(), (std::vector{R, G, B, W})); // the picture goes on
}

TEST(SnapshotFileTest, MakesTheFolderAndNeverOverwritesAFileOfTheSameName) {
    QTemporaryDir root;
    const QString folder = root.filePath("a/b/Pictures");
    const QDateTime when(QDate(2026, 12, 17), QTime(9, 30, 5));
    const QImage image = quadrants({64, 48});

    const auto first = SnapshotFile::save(image, folder, when);
    ASSERT_TRUE(first.ok()) << first.error.toStdString();
    EXPECT_EQ(first.path, folder + "/kavelo-20261217-093005.png");
    const auto second = SnapshotFile::save(quadrants({64, 48}, Y), folder, when);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.path, folder + "/kavelo-20261217-093005-2.png");
    EXPECT_EQ(QImage(first.path).pixelColor(5, 5), R);
    EXPECT_EQ(QImage(second.path).pixelColor(5, 5), Y);
}

} // namespace

#pragma once
// Shared pieces of the shell tests: a URL opener that records, a report collector, and the root
// window built with test stand-ins.

#include "fakes/fake_media_engine.h"
#include "platform/diagnostics/async_report.h"
#include "platform/diagnostics/log.h"
#include "view/ui/my_app.h"
#include "view/ui/url_opener.h"

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class RecordingUrlOpener : public ui::UrlOpener {
  public:
    bool answerCanLaunch = true;
    bool answerLaunch = true;
    QStringList asked;
    QStringList launched;

    QCoro::Task<bool> canLaunch(const QUrl& url) override {
        asked.append(url.toString());
        co_return answerCanLaunch;
    }
    QCoro::Task<bool> launch(const QUrl& url) override {
        launched.append(url.toString());
        co_return answerLaunch;
    }
};

// Collects the reports of unhandled asynchronous errors while alive.
class AsyncReports {
  public:
    AsyncReports() {
        diagnostics::setAsyncErrorObserver([this](const QString& context, const QString& message) {
            entries.append(context + ": " + message);
        });
    }
    ~AsyncReports() { diagnostics::setAsyncErrorObserver({}); }
    QStringList entries;
};

// Collects the log lines while alive.
class CapturedLog {
  public:
    CapturedLog() {
        diagnostics::setLogObserver([this](const QString& line) { lines.append(line); });
    }
    ~CapturedLog() { diagnostics::setLogObserver({}); }
    QStringList lines;
};

// Points the preference store (QSettings) at a fresh folder while alive.
class ScratchPreferences {
  public:
    ScratchPreferences() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _folder.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, _folder.path());
    }
    // The file QSettings() writes to.
    QString filePath() const { return QSettings().fileName(); }

  private:
    QTemporaryDir _folder;
};

struct RootUnderTest {
    explicit RootUnderTest(QString serverCommandLine = QStringLiteral("sleep 60")) {
        MyApp::Options options;
        options.urlOpener = opener;
        options.serverCommandLine = std::move(serverCommandLine);
        options.callScreen = [this](const QString& host) {
            callScreenHosts.append(host);
            return new QWidget;
        };
        options.exitApplication = [this](int code) { exitCodes.append(code); };
        root = std::make_unique<MyApp>(mediaEngine, options);
    }

    fakes::FakeMediaEngine mediaEngine;
    std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
    QStringList callScreenHosts;
    QList<int> exitCodes;
    std::unique_ptr<MyApp> root;
};

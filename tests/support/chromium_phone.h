#pragma once
// Debian's headless Chromium playing the smartphone: it opens tests/support/phone/phone.html with
// the given parameters, its fake camera as the phone's camera. A test waits for the page's console
// lines ("PHONE ...") and can drive the page (window.phone.bye(), close()) through DevTools.

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

class QWebSocket;

class ChromiumPhone {
  public:
    struct Options {
        QString serverUrl{};   // wss://127.0.0.1:<port>/ws
        QString id{};          // empty: the page draws one
        QString mode = "auto"; // auto, offer or answer (see phone.js)
        int width = 640;
        int height = 480;
        QString page{}; // another page to open instead (e.g. the server's own phone page); the rest is unused
        QString turnUrl{}; // a TURN server for the calls, with its credentials; empty: none
        QString turnUser{};
        QString turnPassword{};
        bool relayOnly = false;     // relayed candidates only
        QString camera = "fake";    // fake, or pattern: a picture of known content (see phone.js)
        bool dataChannel = false;   // each call it offers opens a data channel (see phone.js)
        QString codecs{};           // the video codecs it may send, e.g. "H264"; empty: all
        bool hideAddresses = false; // host candidates but 127.0.0.1 under ".local" names
        // A YUV4MPEG2 file the browser's fake camera plays instead of its own picture (for pages
        // that ask for the camera themselves, such as the server's phone page); empty: none.
        QString cameraFile{};
        // An ImpairmentRelay's appFacingPort() and phoneFacingPort(): every packet crosses it.
        quint16 linkAppPort = 0;
        quint16 linkPhonePort = 0;
    };

    // Starts the browser at once. A failure to start fails the current gtest.
    explicit ChromiumPhone(Options options);
    ~ChromiumPhone(); // stops the browser and everything it started

    static QString serverUrl(const QString& host, quint16 port);
    // The URL opened for these options: the test phone's file:// URL with its query, or the given page.
    static QString pageUrl(const Options& options);

    // Waits, processing Qt events, until a console line at index >= fromLine matches. Gives the
    // match, or nothing after the timeout (or when the browser has ended).
    std::optional<QRegularExpressionMatch> waitForLine(const QRegularExpression& pattern,
                                                       int timeoutMs = 30000, int fromLine = 0);
    QStringList consoleLines() const { return _lines; }
    int lineCount() const { return int(_lines.size()); }
    bool isRunning() const { return _process.state() != QProcess::NotRunning; }

    // Evaluates a JavaScript expression in the page; gives its value as JSON text, or nothing.
    std::optional<QString> evaluate(const QString& expression, int timeoutMs = 15000);

    // Opens url with script run in it before any of the page's own (for a page as an older or
    // stricter browser would run it). False when the browser did not take it.
    bool openWithScript(const QString& url, const QString& script, int timeoutMs = 15000);

    // Ends the browser at once, as a phone app that is swiped away: its socket just drops.
    void kill();
    // Stops every process of the browser (SIGSTOP), as a phone that hangs; thaw() lets them go on.
    void freeze();
    void thaw();

  private:
    void readOutput();
    bool ensureDevTools(int timeoutMs);
    std::optional<QString> devToolsCall(const QString& method, const QString& paramsJson,
                                        const QString& sessionId, int timeoutMs);

    QTemporaryDir _profile;
    QProcess _process;
    QByteArray _pendingOutput;
    QStringList _lines;
    QString _devToolsUrl;
    std::unique_ptr<QWebSocket> _devTools;
    QString _pageSession;
    int _nextCallId = 1;
    std::vector<QByteArray> _devToolsMessages;
};

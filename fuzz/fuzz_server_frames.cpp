// The server's handling of raw frames: four fake connections to one hub. Every line of the input is
// one event, its first byte naming the connection (its value modulo 4) and its second what happens:
//   t<text>   a text frame (any other second byte: the rest of the line, from the second byte on,
//             is the text)
//   b         a binary frame
//   x         the connection ends; a new one takes its place
// The fake connections check what the hub sends them: only JSON objects with a string "type", and
// nothing at all after the hub has closed the connection.

#include "fuzz_support.h"

#include "signaling_hub.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cstdlib>
#include <memory>

namespace {

class CheckingConnection : public server::SignalingConnection {
  public:
    void sendText(const QString& text) override {
        if (closedByHub)
            fail("a frame after the hub closed the connection");
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject() ||
            !document.object().value("type").isString())
            fail("a frame that is not a signaling message");
    }
    void close(QWebSocketProtocol::CloseCode, const QString&) override { closedByHub = true; }
    QString label() const override { return QStringLiteral("127.0.0.1:1"); }
    QHostAddress peerAddress() const override { return QHostAddress::LocalHost; }

    bool closedByHub = false;

  private:
    [[noreturn]] static void fail(const char* what) {
        fprintf(stderr, "hub sent %s\n", what);
        std::abort();
    }
};

class Harness {
  public:
    Harness() {
        for (auto& slot : connections)
            open(slot);
    }
    ~Harness() {
        for (auto& slot : connections)
            if (!slot->closedByHub)
                hub.removeConnection(slot.get());
        fuzz::runPostedEvents();
    }

    void event(const QByteArray& line) {
        if (line.isEmpty())
            return;
        auto& slot = connections[uchar(line[0]) % connections.size()];
        const char what = line.size() > 1 ? line[1] : 't';
        if (slot->closedByHub) {
            // The transport reports the end; the client connects again.
            hub.removeConnection(slot.get());
            open(slot);
        }
        switch (what) {
        case 'b':
            hub.receiveBinary(slot.get());
            break;
        case 'x':
            hub.removeConnection(slot.get());
            open(slot);
            break;
        default:
            hub.receiveText(slot.get(), QString::fromUtf8(line.mid(what == 't' ? 2 : 1)));
        }
    }

  private:
    void open(std::unique_ptr<CheckingConnection>& slot) {
        auto next = std::make_unique<CheckingConnection>();
        hub.addConnection(next.get());
        // The old one may still be named in the hub's queued work until it is forgotten.
        retired.push_back(std::move(slot));
        slot = std::move(next);
    }

    // Connections outlive the hub (declared first, destroyed last).
    std::vector<std::unique_ptr<CheckingConnection>> retired;
    std::array<std::unique_ptr<CheckingConnection>, 4> connections;
    server::SignalingHub hub;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::startApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness harness;
    for (const QByteArray& line : fuzz::lines(data, size))
        harness.event(line);
    return 0;
}

#pragma once
// Shared set-up of the wire tests: a pinned certificate written to a temporary folder and named
// by KAVELO_SERVER_CERT, and the log lines written while a test runs.

#include "tls_identity.h"

#include "platform/diagnostics/log.h"
#include "view/src/utils/pinned_tls.h"

#include <QCoroTask>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

class WireTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        pinned = TlsIdentity::generate();
        stranger = TlsIdentity::generate();
        pinCertificateFile(pinned.writeCertificate(folder.path(), QStringLiteral("pinned.crt")));
        diagnostics::setLogObserver([this](const QString& line) { logLines << line; });
    }
    void TearDown() override {
        diagnostics::setLogObserver({});
        pinned_tls::setTrustedAuthoritiesForTesting({});
        qunsetenv("KAVELO_SERVER_CERT");
        qunsetenv("KAVELO_SIGNALING_PORT");
    }

    static void pinCertificateFile(const QString& path) { qputenv("KAVELO_SERVER_CERT", path.toUtf8()); }
    static void useSignalingPort(quint16 port) { qputenv("KAVELO_SIGNALING_PORT", QByteArray::number(port)); }

    bool logContains(const QString& text) const {
        for (const QString& line : logLines) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

    QTemporaryDir folder;
    TlsIdentity pinned;   // the certificate the client is configured with
    TlsIdentity stranger; // any other certificate
    QStringList logLines;
};

// A loopback port on which nothing listens (bound, then released).
quint16 closedLoopbackPort();

// The test helper's own give-up, told apart from any failure of the code under test (which never
// throws this type).
struct TaskStillRunning {
    const char* what() const { return "the task did not finish within 30 s"; }
};

// Runs a task to its end on the event loop (up to 30 s) and gives its result or rethrows its
// failure; throws TaskStillRunning when the task is still running after 30 s. (QCoro::waitFor
// never returns when the task throws.)
template <typename T> T awaitResult(QCoro::Task<T> task) {
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    [](QCoro::Task<T> running, std::shared_ptr<Outcome> into) -> QCoro::Task<> {
        try {
            into->value = co_await std::move(running);
        } catch (...) {
            into->error = std::current_exception();
        }
        into->done = true;
    }(std::move(task), outcome);
    if (!QTest::qWaitFor([&] { return outcome->done; }, 30000))
        throw TaskStillRunning{};
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    return std::move(*outcome->value);
}

/*
 * Builds the token one character at a time: bounded(62) yields 0 to 61, so each index lies inside
 * the alphabet of 26 + 26 + 10 characters.
 */
#include "view/server_launch/pairing_token.h"

#include <QRandomGenerator>

QString generateRandomString() {
    static const QString alphabet =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    constexpr int length = 128;
    QString token;
    token.reserve(length);
    auto* random = QRandomGenerator::system();
    for (int i = 0; i < length; ++i)
        token.append(alphabet.at(int(random->bounded(quint32(alphabet.size())))));
    return token;
}

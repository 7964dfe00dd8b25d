#include "view/src/call_sample/random_string.h"

#include <QRandomGenerator>

int randomBetween() {
    // A fresh draw from the system-seeded generator; 9 * u with u in [0, 1) never reaches 9.
    const double u = QRandomGenerator::global()->generateDouble();
    return 48 + int(9.0 * u);
}

QString randomString() {
    QString id;
    for (int position = 0; position < 6; ++position)
        id.append(QChar(randomBetween()));
    return id;
}

// feed-signer: the test kit's update feed signer as a command.
//
//   feed-signer key <private.pem>
//       makes a new Ed25519 pair, writes the private key (mode 0600) and
//       prints the public key as the Info.plist's MTGOUpdatePublicKey wants it
//   feed-signer public <private.pem>
//       prints the public key of a pair
//   feed-signer feed <private.pem> <version> <url> <image> [--min <version>]
//                    [--notes <text>] [<key>=<json> ...] [-<key> ...]
//       prints a feed signed for the image's SHA-256 and size; then
//       <key>=<json> sets a field to the JSON text as it is (after signing,
//       so the signature does not cover it) and -<key> removes one.

#include "tests/kit/FeedSigner.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

namespace {

int usage()
{
    std::fputs("usage: feed-signer key <private.pem>\n"
               "       feed-signer public <private.pem>\n"
               "       feed-signer feed <private.pem> <version> <url> <image> [--min V] [--notes T] [key=json ...] [-key ...]\n",
               stderr);
    return 2;
}

void printLine(const QByteArray& text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return usage();
    const QString command = args[0];
    const QString keyFile = args[1];
    if (command == QLatin1String("key")) {
        const kit::FeedSigner signer;
        if (!signer.ok() || !signer.save(keyFile)) {
            std::fputs("feed-signer: could not write the key\n", stderr);
            return 1;
        }
        printLine(signer.publicKey().toLatin1());
        return 0;
    }
    const auto signer = kit::FeedSigner::load(keyFile);
    if (!signer) {
        std::fputs("feed-signer: not an Ed25519 private key\n", stderr);
        return 1;
    }
    if (command == QLatin1String("public")) {
        printLine(signer->publicKey().toLatin1());
        return 0;
    }
    if (command != QLatin1String("feed") || args.size() < 5)
        return usage();
    if (!QFileInfo(args[4]).isFile()) {
        std::fputs("feed-signer: no such image\n", stderr);
        return 1;
    }
    kit::FeedRelease release = kit::FeedRelease::forFile(args[2], args[3], args[4]);
    QList<QPair<QString, QByteArray>> sets;
    QStringList removals;
    for (int i = 5; i < args.size(); ++i) {
        const QString& a = args[i];
        if ((a == QLatin1String("--min") || a == QLatin1String("--notes")) && i + 1 < args.size()) {
            (a == QLatin1String("--min") ? release.minVersion : release.notes) = args[++i];
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            removals << a.mid(1);
        } else if (const qsizetype eq = a.indexOf(QLatin1Char('=')); eq > 0) {
            sets.append({a.left(eq), a.mid(eq + 1).toUtf8()});
        } else {
            return usage();
        }
    }
    kit::FeedDocument feed = signer->feed(release);
    for (const auto& [key, json] : sets)
        feed.setRaw(key, json);
    for (const QString& key : removals)
        feed.remove(key);
    printLine(feed.body());
    return 0;
}

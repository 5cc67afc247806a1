// The S3 store: what it sends and how it reads the answers, against a
// stand-in on loopback that answers as each case asks (always run); then
// against a real RADOS Gateway (with CI=true): images and their entries come
// back whole, a taken id is never overwritten, thumbnails are shared, a
// missing bucket is made and a quota gives Full.

#include "ImageId.h"
#include "S3TestSupport.h"

#include <QCryptographicHash>
#include <QTcpServer>
#include <QtTest>

#include <future>
#include <memory>

using namespace Qt::StringLiterals;
using namespace ServiceTest;

namespace {

// Answers every request with the next of its canned answers (the last one
// again once they run out), or never; keeps each request it read.
class FakeS3 : public QTcpServer
{
public:
    struct Request
    {
        QByteArray line; // "PUT /bucket/images/k3x9pq2mzt HTTP/1.1"
        QHash<QByteArray, QByteArray> headers; // by lower-case name
        QByteArray body;
    };

    QList<QByteArray> answers;
    bool silent = false;
    QList<Request> requests;

    FakeS3()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            }
        });
    }

    static QByteArray answer(int status, const QByteArray& code = {}, const QByteArray& headers = {},
                             const QByteArray& body = {})
    {
        const QByteArray content = code.isEmpty()
            ? body
            : "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message></Message></Error>";
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(content.size())
            + "\r\n" + headers + "\r\n" + content;
    }

    S3Store::Settings settings() const
    {
        S3Store::Settings settings;
        settings.endpoint = QUrl(u"http://127.0.0.1:%1"_s.arg(serverPort()));
        settings.bucket = u"pictures"_s;
        settings.accessKey = "AKIDTEST";
        settings.secretKey = "secret";
        settings.connectTimeoutMs = 1000;
        settings.timeoutMs = 1000;
        return settings;
    }

private:
    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.first(end).split('\n');
        request.line = lines.first().trimmed();
        for (const QByteArray& line : lines.sliced(1)) {
            const qsizetype colon = line.indexOf(':');
            request.headers.insert(line.first(std::max<qsizetype>(colon, 0)).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length").toLongLong();
        if (buffer.size() < end + 4 + length) {
            // libcurl asks before it sends a PUT's body.
            if (request.headers.value("expect") == "100-continue" && !m_continued.contains(socket)) {
                m_continued.insert(socket);
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        m_continued.remove(socket);
        request.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        requests.append(request);
        if (!silent && !answers.isEmpty())
            socket->write(answers.size() > 1 ? answers.takeFirst() : answers.first());
    }

    QHash<QTcpSocket*, QByteArray> m_buffers;
    QSet<QTcpSocket*> m_continued;
};

// Runs a store call on a thread of its own, so that the stand-in, on this
// one, can answer it; waits for it within a bound.
template <typename Call>
auto whileServing(Call call) -> decltype(call())
{
    std::future<decltype(call())> result = std::async(std::launch::async, call);
    const bool done =
        QTest::qWaitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWaitMs);
    if (!done)
        qFatal("a store call outlived its time limit");
    return result.get();
}

QByteArray gif(int n)
{
    return "GIF89a" + QByteArray::number(n) + QByteArray(1000 + n, 'g');
}

} // namespace

class tst_S3Store : public QObject
{
    Q_OBJECT

private slots:
    void settingsAreChecked_data();
    void settingsAreChecked();
    void answersMeanOutcomes_data();
    void answersMeanOutcomes();
    void putIsOneSignedRequest();
    void takenIdIsDrawnAgain();
    void storeAwayWithinTimeLimit_data();
    void storeAwayWithinTimeLimit();

    void cephStarts();
    void imagesComeBackWhole_data();
    void imagesComeBackWhole();
    void unknownIdsAreMissing();
    void takenIdIsNeverOverwritten();
    void thumbnailsAreShared();
    void missingBucketIsMade();
    void quotaGivesFull();
    void cleanupTestCase() { m_ceph.reset(); }

private:
    std::unique_ptr<CephStore> m_ceph;
    QString m_bucket = newBucketName();
};

void tst_S3Store::settingsAreChecked_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<bool>("usable");

    QTest::newRow("gateway") << u"http://127.0.0.1:7480"_s << u"tarnwick-images"_s << true;
    QTest::newRow("https, a path") << u"https://s3.example.org/store/"_s << u"a.b-c"_s << true;
    QTest::newRow("other scheme") << u"ftp://127.0.0.1"_s << u"images"_s << false;
    QTest::newRow("no host") << u"http:///x"_s << u"images"_s << false;
    QTest::newRow("query") << u"http://127.0.0.1/?x=1"_s << u"images"_s << false;
    QTest::newRow("credentials in the URL") << u"http://key:secret@127.0.0.1"_s << u"images"_s << false;
    QTest::newRow("bucket of two") << u"http://127.0.0.1"_s << u"ab"_s << false;
    QTest::newRow("capitals") << u"http://127.0.0.1"_s << u"Images"_s << false;
    QTest::newRow("hyphen first") << u"http://127.0.0.1"_s << u"-images"_s << false;
    QTest::newRow("two dots") << u"http://127.0.0.1"_s << u"a..b"_s << false;
    QTest::newRow("slash") << u"http://127.0.0.1"_s << u"a/b"_s << false;
    QTest::newRow("64 characters") << u"http://127.0.0.1"_s << QString(64, u'a') << false;
}

void tst_S3Store::settingsAreChecked()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, bucket);
    QFETCH(bool, usable);
    const bool fine =
        S3Store::checkEndpoint(QUrl(endpoint, QUrl::StrictMode)).isEmpty() && S3Store::checkBucket(bucket).isEmpty();
    QCOMPARE(fine, usable);
}

void tst_S3Store::answersMeanOutcomes_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<ImageStore::Outcome>("put");
    QTest::addColumn<ImageStore::Found::Result>("get");

    using Outcome = ImageStore::Outcome;
    using Result = ImageStore::Found::Result;
    QTest::newRow("bucket quota") << FakeS3::answer(403, "QuotaExceeded") << Outcome::Full << Result::Unavailable;
    QTest::newRow("507") << FakeS3::answer(507, "InsufficientCapacity") << Outcome::Full << Result::Unavailable;
    QTest::newRow("credentials refused") << FakeS3::answer(403, "SignatureDoesNotMatch") << Outcome::Failed
                                         << Result::Unavailable;
    QTest::newRow("bad request") << FakeS3::answer(400, "InvalidArgument") << Outcome::Failed << Result::Unavailable;
    QTest::newRow("store's fault") << FakeS3::answer(500, "InternalError") << Outcome::Unavailable
                                   << Result::Unavailable;
    QTest::newRow("slow down") << FakeS3::answer(503, "SlowDown") << Outcome::Unavailable << Result::Unavailable;
    QTest::newRow("no error document") << FakeS3::answer(502) << Outcome::Unavailable << Result::Unavailable;
    QTest::newRow("no such key") << FakeS3::answer(404, "NoSuchKey") << Outcome::Failed << Result::Missing;
    // Should anyone else write under images/, what lacks the entry is no image.
    QTest::newRow("object without an entry")
        << FakeS3::answer(200, {}, "Content-Type: image/gif\r\n", "GIF89a") << Outcome::Stored << Result::Missing;
    QTest::newRow("entry of another size")
        << FakeS3::answer(200, {},
                          "Content-Type: image/gif\r\nx-amz-meta-name: a.gif\r\nx-amz-meta-size: 7\r\n"
                          "x-amz-meta-time: 2025-05-20T14:03:01.250Z\r\n",
                          "GIF89a")
        << Outcome::Stored << Result::Missing;
}

void tst_S3Store::answersMeanOutcomes()
{
    QFETCH(QByteArray, answer);
    QFETCH(ImageStore::Outcome, put);
    QFETCH(ImageStore::Found::Result, get);
    FakeS3 fake;
    fake.answers = { answer };
    S3Store store(fake.settings());

    const ImageStore::Stored stored = whileServing([&] { return store.put(gif(1), u"a.gif"_s, "image/gif"); });
    QCOMPARE(stored.outcome, put);
    QCOMPARE(stored.error.isEmpty(), put == ImageStore::Outcome::Stored);
    const ImageStore::Found found = whileServing([&] { return store.get("k3x9pq2mzt"); });
    QCOMPARE(found.result, get);
    QCOMPARE(found.error.isEmpty(), get != ImageStore::Found::Result::Unavailable);
    const bool kept = whileServing([&] { return store.thumbnail("k3x9pq2mzt"); }).has_value();
    QCOMPARE(kept, answer.startsWith("HTTP/1.1 200 "));
}

// The entry travels with the bytes, the id may not be taken, and the request
// carries its payload's hash, without which the gateway refuses libcurl 7.88's signature.
void tst_S3Store::putIsOneSignedRequest()
{
    FakeS3 fake;
    fake.answers = { FakeS3::answer(200) };
    S3Store store(fake.settings());
    const QByteArray bytes = gif(7);
    const QString name = u"Café 猫 100%.gif"_s;
    const ImageStore::Stored stored = whileServing([&] { return store.put(bytes, name, "image/gif"); });
    QCOMPARE(stored.outcome, ImageStore::Outcome::Stored);

    QCOMPARE(fake.requests.size(), 1);
    const FakeS3::Request& request = fake.requests.first();
    QCOMPARE(request.line, "PUT /pictures/images/" + stored.entry.id + " HTTP/1.1");
    QCOMPARE(request.body, bytes);
    const auto header = [&](const char* name) { return request.headers.value(name); };
    QCOMPARE(header("x-amz-content-sha256"), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    QVERIFY2(header("authorization").startsWith("AWS4-HMAC-SHA256 Credential=AKIDTEST/"), header("authorization"));
    QVERIFY(header("authorization").contains("/us-east-1/s3/aws4_request"));
    QVERIFY(header("authorization").contains("x-amz-content-sha256"));
    QCOMPARE(header("if-none-match"), "*");
    QCOMPARE(header("content-type"), "image/gif");
    QCOMPARE(QUrl::fromPercentEncoding(header("x-amz-meta-name")), name);
    QCOMPARE(header("x-amz-meta-size"), QByteArray::number(bytes.size()));
    QCOMPARE(header("x-amz-meta-time"), stored.entry.time.toString(Qt::ISODateWithMs).toLatin1());
}

void tst_S3Store::takenIdIsDrawnAgain()
{
    FakeS3 fake;
    fake.answers = { FakeS3::answer(412, "PreconditionFailed"), FakeS3::answer(200) };
    S3Store::Settings settings = fake.settings();
    QByteArrayList ids { "aaaaaaaaaa", "bbbbbbbbbb" };
    settings.drawId = [&] { return ids.takeFirst(); };
    S3Store store(settings);
    const ImageStore::Stored stored = whileServing([&] { return store.put(gif(2), u"b.gif"_s, "image/gif"); });
    QCOMPARE(stored.outcome, ImageStore::Outcome::Stored);
    QCOMPARE(stored.entry.id, "bbbbbbbbbb");
    QCOMPARE(fake.requests.size(), 2);
}

void tst_S3Store::storeAwayWithinTimeLimit_data()
{
    QTest::addColumn<bool>("listening");

    QTest::newRow("nothing listens") << false;
    QTest::newRow("accepts and never answers") << true;
}

void tst_S3Store::storeAwayWithinTimeLimit()
{
    QFETCH(bool, listening);
    FakeS3 fake;
    fake.silent = true;
    S3Store::Settings settings = fake.settings();
    if (!listening)
        fake.close();
    S3Store store(settings);

    QCOMPARE(whileServing([&] { return store.createBucket(); }), ImageStore::Outcome::Unavailable);
    const ImageStore::Stored stored = whileServing([&] { return store.put(gif(3), u"c.gif"_s, "image/gif"); });
    QCOMPARE(stored.outcome, ImageStore::Outcome::Unavailable);
    QVERIFY(stored.error.contains(u"/pictures/images/"_s));
    const ImageStore::Found found = whileServing([&] { return store.get("k3x9pq2mzt"); });
    QCOMPARE(found.result, ImageStore::Found::Result::Unavailable);
    QVERIFY(!whileServing([&] { return store.thumbnail("k3x9pq2mzt"); }));
}

// Those below need a real gateway.

void tst_S3Store::cephStarts()
{
    if (const QString reason = cephSkipped(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    auto ceph = std::make_unique<CephStore>();
    QCOMPARE(ceph->start(), QString());
    m_ceph = std::move(ceph);
    S3Store store(m_ceph->settings(m_bucket));
    QString error;
    QCOMPARE(store.createBucket(&error), ImageStore::Outcome::Stored);
    QCOMPARE(error, QString());
}

void tst_S3Store::imagesComeBackWhole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("type");

    QTest::newRow("png") << u"cat.png"_s << pngBytes(120, 80) << QByteArray("image/png");
    QTest::newRow("name beyond ASCII") << u"Café 猫 ünïcode.gif"_s << gif(4) << QByteArray("image/gif");
    QTest::newRow("name that looks encoded") << u"a%20b+c \"q\".gif"_s << gif(5) << QByteArray("image/gif");
    QTest::newRow("unknown bytes") << u"x.bin"_s << QByteArray(3000, '\0') << QByteArray("application/octet-stream");
    QTest::newRow("the largest image") << u"big.gif"_s << gif(4 * 1024 * 1024 - 1007) << QByteArray("image/gif");
}

void tst_S3Store::imagesComeBackWhole()
{
    if (!m_ceph)
        QSKIP(qPrintable(noCeph()));
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, type);
    S3Store writer(m_ceph->settings(m_bucket));
    S3Store reader(m_ceph->settings(m_bucket)); // as another service would
    const ImageStore::Stored stored = writer.put(bytes, name, type);
    QCOMPARE(stored.error, QString());
    QCOMPARE(stored.outcome, ImageStore::Outcome::Stored);
    QVERIFY(ImageId::isValid(stored.entry.id));

    const ImageStore::Found found = reader.get(stored.entry.id);
    QCOMPARE(found.result, ImageStore::Found::Result::Found);
    QCOMPARE(found.image.bytes, bytes);
    const ImageStore::Entry& entry = found.image.entry;
    QCOMPARE(entry.id, stored.entry.id);
    QCOMPARE(entry.name, name);
    QCOMPARE(entry.type, type);
    QCOMPARE(entry.size, bytes.size());
    QCOMPARE(entry.time, stored.entry.time);
}

void tst_S3Store::unknownIdsAreMissing()
{
    if (!m_ceph)
        QSKIP(qPrintable(noCeph()));
    S3Store store(m_ceph->settings(m_bucket));
    for (const QByteArray id : { "k3x9pq2mzt", "../../etc", "", "K3X9PQ2MZT" }) {
        const ImageStore::Found found = store.get(id);
        QCOMPARE(found.result, ImageStore::Found::Result::Missing);
        QVERIFY(!store.thumbnail(id));
    }
    // Nor is anything found in a bucket that does not exist.
    S3Store elsewhere(m_ceph->settings(newBucketName()));
    QCOMPARE(elsewhere.get("k3x9pq2mzt").result, ImageStore::Found::Result::Missing);
}

// The gateway honours If-None-Match: *, so two services that draw the same id keep both images.
void tst_S3Store::takenIdIsNeverOverwritten()
{
    if (!m_ceph)
        QSKIP(qPrintable(noCeph()));
    S3Store::Settings settings = m_ceph->settings(m_bucket);
    QByteArrayList ids { "takentaken", "takentaken", "freshfresh" };
    settings.drawId = [&] { return ids.takeFirst(); };
    S3Store store(settings);
    QCOMPARE(store.put(gif(10), u"first.gif"_s, "image/gif").entry.id, "takentaken");
    const ImageStore::Stored second = store.put(gif(11), u"second.gif"_s, "image/gif");
    QCOMPARE(second.outcome, ImageStore::Outcome::Stored);
    QCOMPARE(second.entry.id, "freshfresh");
    QCOMPARE(store.get("takentaken").image.bytes, gif(10));
    QCOMPARE(store.get("freshfresh").image.entry.name, u"second.gif"_s);
}

void tst_S3Store::thumbnailsAreShared()
{
    if (!m_ceph)
        QSKIP(qPrintable(noCeph()));
    S3Store one(m_ceph->settings(m_bucket));
    S3Store other(m_ceph->settings(m_bucket));
    const QByteArray id = one.put(pngBytes(300, 200), u"t.png"_s, "image/png").entry.id;
    QVERIFY(!other.thumbnail(id));
    const QByteArray jpeg = "\xff\xd8\xff thumbnail";
    one.keepThumbnail(id, jpeg);
    QCOMPARE(other.thumbnail(id).value_or(QByteArray()), jpeg);
}

// Made at start when it can be; else by the first upload once the store is back.
void tst_S3Store::missingBucketIsMade()
{
    if (!m_ceph)
        QSKIP(qPrintable(noCeph()));
    S3Store store(m_ceph->settings(newBucketName()));
    const ImageStore::Stored stored = store.put(gif(12), u"m.gif"_s, "image/gif");
    QCOMPARE(stored.error, QString());
    QCOMPARE(stored.outcome, ImageStore::Outcome::Stored);
    QCOMPARE(store.get(stored.entry.id).image.bytes, gif(12));
    QCOMPARE(store.createBucket(), ImageStore::Outcome::Stored); // already there, and ours
}

void tst_S3Store::quotaGivesFull()
{
    if (!m_ceph)
        QSKIP(qPrintable(noCeph()));
    const QString bucket = newBucketName();
    S3Store store(m_ceph->settings(bucket));
    QCOMPARE(store.createBucket(), ImageStore::Outcome::Stored);
    QVERIFY(m_ceph->admin(
        { u"quota"_s, u"set"_s, u"--quota-scope=bucket"_s, u"--bucket="_s + bucket, u"--max-objects=1"_s }));
    QVERIFY(m_ceph->admin({ u"quota"_s, u"enable"_s, u"--quota-scope=bucket"_s, u"--bucket="_s + bucket }));
    const QByteArray first = store.put(gif(13), u"q.gif"_s, "image/gif").entry.id;
    const ImageStore::Stored refused = store.put(gif(14), u"r.gif"_s, "image/gif");
    QCOMPARE(refused.outcome, ImageStore::Outcome::Full);
    QVERIFY2(refused.error.contains(u"QuotaExceeded"_s), qPrintable(refused.error));
    QCOMPARE(store.get(first).image.bytes, gif(13));
}

QTEST_GUILESS_MAIN(tst_S3Store)
#include "tst_S3Store.moc"

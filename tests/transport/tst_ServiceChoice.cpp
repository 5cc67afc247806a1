// The service's address: the one reading of a URL, the order of the four
// places it may come from, and the configuration file the window writes.

#include "ServiceChoice.h"
#include "TlsTestSupport.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class tst_ServiceChoice : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void readsUrls_data();
    void readsUrls();
    void refusesUrls_data();
    void refusesUrls();
    void firstSetSourceWins_data();
    void firstSetSourceWins();
    void savingKeepsTheUsersLines();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<ScopedEnvironment> m_xdg;
    std::unique_ptr<ScopedEnvironment> m_variable;
};

void tst_ServiceChoice::init()
{
    m_variable.reset();
    m_xdg.reset();
    m_config = std::make_unique<QTemporaryDir>();
    m_xdg = std::make_unique<ScopedEnvironment>("XDG_CONFIG_HOME", m_config->path());
    m_variable = std::make_unique<ScopedEnvironment>("TARNWICK_SERVICE", QString());
}

void tst_ServiceChoice::readsUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("homePageUrl");
    QTest::addColumn<QString>("hostField");
    QTest::addColumn<QString>("requestTarget");

    QTest::newRow("https, no path: the socket's target as ever")
        << "https://img.example.org"
        << "img.example.org" << 443 << true << "https://img.example.org"
        << "img.example.org"
        << "/?";
    QTest::newRow("a port and a path") << "https://img.example.org:8443/tarnwick/"
                                       << "img.example.org" << 8443 << true << "https://img.example.org:8443/tarnwick/"
                                       << "img.example.org:8443"
                                       << "/tarnwick/";
    QTest::newRow("the scheme's own port is not named")
        << "HTTP://Img.Example.ORG:80/up"
        << "img.example.org" << 80 << false << "http://img.example.org/up"
        << "img.example.org"
        << "/up";
    QTest::newRow("a query") << "http://localhost:8080/up?a=1"
                             << "localhost" << 8080 << false << "http://localhost:8080/up?a=1"
                             << "localhost:8080"
                             << "/up?a=1";
    QTest::newRow("a query without a path") << "http://h.test?a=1"
                                            << "h.test" << 80 << false << "http://h.test?a=1"
                                            << "h.test"
                                            << "/?a=1";
    QTest::newRow("IPv6") << "https://[::1]:9443/"
                          << "::1" << 9443 << true << "https://[::1]:9443/"
                          << "[::1]:9443"
                          << "/";
    QTest::newRow("an international name goes as ASCII")
        << "https://bücher.example/"
        << "xn--bcher-kva.example" << 443 << true << "https://xn--bcher-kva.example/"
        << "xn--bcher-kva.example"
        << "/";
}

void tst_ServiceChoice::readsUrls()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, encrypted);
    QFETCH(QString, homePageUrl);
    QFETCH(QString, hostField);
    QFETCH(QString, requestTarget);

    QString refusal;
    const std::optional<ServiceEndpoint> endpoint = ServiceEndpoint::FromUrl(url, &refusal);
    QVERIFY2(endpoint, qPrintable(refusal));
    QCOMPARE(endpoint->host, host);
    QCOMPARE(int(endpoint->port), port);
    QCOMPARE(endpoint->encrypted, encrypted);
    QCOMPARE(endpoint->homePageUrl, homePageUrl);
    QCOMPARE(QString::fromStdString(endpoint->target.host), hostField);
    QCOMPARE(QString::fromStdString(endpoint->target.path), requestTarget);
}

void tst_ServiceChoice::refusesUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("why");

    QTest::newRow("empty") << ""
                           << "it is empty";
    QTest::newRow("another scheme") << "ftp://img.example.org"
                                    << "only http:// and https:// addresses are supported";
    QTest::newRow("no scheme") << "img.example.org"
                               << "only http:// and https:// addresses are supported";
    QTest::newRow("no host") << "https:///up"
                             << "it names no host";
    QTest::newRow("a space") << "https://img.example.org/my pics"
                             << "it holds a space or a control character";
    QTest::newRow("a space at the end") << "https://img.example.org "
                                        << "it holds a space or a control character";
    QTest::newRow("a line break") << "https://img.example.org/\r\nX-Evil: 1"
                                  << "it holds a space or a control character";
    QTest::newRow("a user and password") << "https://me:secret@img.example.org"
                                         << "a user name or password has no place in it";
    QTest::newRow("port 0") << "http://img.example.org:0"
                            << "its port must be from 1 to 65535";
    QTest::newRow("port out of range") << "http://img.example.org:70000"
                                       << "it is not a valid URL";
    QTest::newRow("a fragment") << "https://img.example.org/#top"
                                << "a fragment (#...) has no place in it";
}

void tst_ServiceChoice::refusesUrls()
{
    QFETCH(QString, url);
    QFETCH(QString, why);

    QString refusal;
    QVERIFY(!ServiceEndpoint::FromUrl(url, &refusal));
    QVERIFY2(refusal.startsWith(QStringLiteral("The service address \"")), qPrintable(refusal));
    QVERIFY2(refusal.contains(QStringLiteral("\" cannot be used: ") + why), qPrintable(refusal));
    // The message is one line, whatever the address held.
    QVERIFY(!refusal.contains(u'\n') && !refusal.contains(u'\r'));
}

void tst_ServiceChoice::firstSetSourceWins_data()
{
    QTest::addColumn<QString>("commandLine"); // null: not given
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QByteArray>("configFile"); // null: no file
    QTest::addColumn<ServiceChoice::Source>("source");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("refused"); // a word of each refusal, in order

    using Source = ServiceChoice::Source;
    const QString compiledIn = ServiceEndpoint::CompiledIn().homePageUrl;
    const QByteArray file = "# mine\nservice = https://file.test/\n";
    QTest::newRow("all four: the command line")
        << "https://cli.test/"
        << "https://env.test/" << file << Source::CommandLine << "https://cli.test/" << QStringList {};
    QTest::newRow("then the environment")
        << QString() << "https://env.test/" << file << Source::Environment << "https://env.test/" << QStringList {};
    QTest::newRow("then the file") << QString() << QString() << file << Source::ConfigFile << "https://file.test/"
                                   << QStringList {};
    QTest::newRow("then the build") << QString() << QString() << QByteArray() << Source::CompiledIn << compiledIn
                                    << QStringList {};
    QTest::newRow("an empty variable is not set")
        << QString() << "" << file << Source::ConfigFile << "https://file.test/" << QStringList {};
    QTest::newRow("an empty line is not set") << QString() << QString() << QByteArray("service=\nother=1\n")
                                              << Source::CompiledIn << compiledIn << QStringList {};
    QTest::newRow("the last line of the file wins")
        << QString() << QString() << QByteArray("service=http://a.test\nservice=http://b.test\n") << Source::ConfigFile
        << "http://b.test" << QStringList {};
    QTest::newRow("a bad variable is refused, the file follows")
        << QString() << "ftp://env.test" << file << Source::ConfigFile << "https://file.test/"
        << QStringList { "TARNWICK_SERVICE: " };
    QTest::newRow("a bad variable and file: both refused")
        << QString() << "env.test" << QByteArray("service=https://\n") << Source::CompiledIn << compiledIn
        << QStringList { "TARNWICK_SERVICE: ", "uploader.conf: " };
}

void tst_ServiceChoice::firstSetSourceWins()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, environment);
    QFETCH(QByteArray, configFile);
    QFETCH(ServiceChoice::Source, source);
    QFETCH(QString, url);
    QFETCH(QStringList, refused);

    QCOMPARE(ServiceChoice::ConfigFilePath(), m_config->filePath(QStringLiteral("tarnwick/uploader.conf")));
    const ScopedEnvironment variable("TARNWICK_SERVICE", environment);
    if (!configFile.isNull())
        QVERIFY(WriteAll(ServiceChoice::ConfigFilePath(), configFile));
    const std::optional<ServiceEndpoint> given =
        commandLine.isNull() ? std::nullopt : ServiceEndpoint::FromUrl(commandLine);

    const ServiceChoice choice = ServiceChoice::Choose(given);
    QCOMPARE(choice.source, source);
    QCOMPARE(choice.endpoint.homePageUrl, url);
    QCOMPARE(choice.refused.size(), refused.size());
    for (qsizetype i = 0; i < refused.size(); ++i)
        QVERIFY2(choice.refused[i].contains(refused[i]), qPrintable(choice.refused[i]));
    if (source == ServiceChoice::Source::CompiledIn)
        QCOMPARE(QString::fromStdString(choice.endpoint.target.host),
                 QString::fromLatin1(modTarnwick::kServiceHost.data()));
}

void tst_ServiceChoice::savingKeepsTheUsersLines()
{
    const QString path = ServiceChoice::ConfigFilePath();
    // No folder yet: it is made.
    QVERIFY(ServiceChoice::SaveConfiguredUrl(QStringLiteral("https://a.test/")));
    QCOMPARE(ReadAll(path), QByteArray("service=https://a.test/\n"));

    QVERIFY(
        WriteAll(path, "# my uploader\ntheme=dark\n service = http://old.test\n\nservice=http://older.test\nlast=1"));
    QVERIFY(ServiceChoice::SaveConfiguredUrl(QStringLiteral("https://new.test:8443/up")));
    QCOMPARE(ReadAll(path), QByteArray("# my uploader\ntheme=dark\nservice=https://new.test:8443/up\n\nlast=1\n"));
    QCOMPARE(ServiceChoice::ConfiguredUrl(), QStringLiteral("https://new.test:8443/up"));

    // Back to the build's address: the line goes, the rest stays.
    QVERIFY(ServiceChoice::SaveConfiguredUrl(QString()));
    QCOMPARE(ReadAll(path), QByteArray("# my uploader\ntheme=dark\n\nlast=1\n"));
    QCOMPARE(ServiceChoice::ConfiguredUrl(), QString());

    // A folder in the way: nothing is written, and the reason is given.
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(path));
    QString failure;
    QVERIFY(!ServiceChoice::SaveConfiguredUrl(QStringLiteral("https://a.test/"), &failure));
    QVERIFY2(failure.startsWith(path + QStringLiteral(" cannot be ")), qPrintable(failure));
}

QTEST_GUILESS_MAIN(tst_ServiceChoice)
#include "tst_ServiceChoice.moc"

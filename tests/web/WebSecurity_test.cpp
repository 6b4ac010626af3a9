// What the server does with requests from elsewhere on the network: foreign
// host names, commands from other sites, password guessing, HTTPS, over real
// connections on loopback.
#include "TestSupport.h"
#include "WebFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <unistd.h>

using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

class WebSecurity : public TWebFixture {
protected:
    THttpReply WithHeader(const std::string& path, const std::string& header, const std::string& method = "GET",
                          const std::string& credentials = "") {
        return Http({method, Url(path), {header, "Content-Type: application/x-www-form-urlencoded"},
                     method == "POST" ? "command=SLOT+1+STOP" : "", credentials});
    }
    long Count(const std::string& text) const {
        return std::count_if(WebLog.begin(), WebLog.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    std::string Restart(TWebServerSettings settings) {
        Server->Deactivate();
        Server->Start(settings);
        return std::to_string(Server->Port());
    }
};

void ExpectHardened(const THttpReply& r, const std::string& what) {
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(r.Header("x-frame-options"), "DENY") << what;
    EXPECT_EQ(r.Header("referrer-policy"), "same-origin") << what;
}

} // namespace

TEST_F(WebSecurity, WithoutAUserOnlyTheMachinesOwnNamesAreAnswered) {
    Build(1);
    Start();
    std::string port = std::to_string(Server->Port());
    char own[HOST_NAME_MAX + 1] = "";
    ASSERT_EQ(gethostname(own, sizeof own), 0);
    const std::vector<std::string> ownNames{"127.0.0.1:" + port, "[::1]:" + port, "LOCALHOST",
                                            "localhost.:" + port, own, "10.1.2.3"};
    for (const std::string& host : ownNames) {
        const auto r = WithHeader("/ws/slots", "Host: " + host);
        EXPECT_EQ(r.Status, 200) << host;
        ExpectHardened(r, host);
        EXPECT_EQ(r.Header("cache-control"), "no-store") << "JSON is never cached";
    }
    const auto page = Fetch("/index.html");
    ExpectHardened(page, "the page");
    EXPECT_EQ(page.Header("cache-control"), "") << "the page may be cached";

    // A rebound name reads nothing, not even the page.
    const std::string explanation =
        "Host \"evil.example\" is not allowed: without a user this server answers only to its IP addresses, "
        "localhost, its own names and the names in [Webserver] AllowedHosts.";
    for (const char* path : {"/ws/slots", "/index.html", "/ws/slot/0/getfile/1"}) {
        const auto refused = WithHeader(path, "Host: Evil.Example:" + port);
        EXPECT_EQ(refused.Status, 403) << path;
        EXPECT_EQ(refused.Body, explanation) << path;
        ExpectHardened(refused, path);
    }

    TWebServerSettings listed = WebSettings("0");
    listed.AllowedHosts = " studio.example, EVIL.example ,";
    port = Restart(listed);
    EXPECT_EQ(WithHeader("/ws/slots", "Host: evil.example:" + port).Status, 200) << "a listed name";
    EXPECT_EQ(WithHeader("/ws/slots", "Host: studio.example").Status, 200) << "a listed name";
    EXPECT_EQ(WithHeader("/ws/slots", "Host: other.example").Status, 403);

    // With a user the credentials protect the data, whatever name was used.
    Server->SetPasswordHash(HashWebServerPassword("pw"));
    Restart(WebSettings("0", "admin"));
    EXPECT_EQ(WithHeader("/ws/slots", "Host: other.example", "GET", "admin:pw").Status, 200);
}

TEST_F(WebSecurity, CommandsFromAnotherSiteAreRefusedAndLogged) {
    Build(1, {{{"Source", "Soundcard"}, {"Device", "TEST:0"}}});
    Controller->timTimerTimer();
    Start();
    const std::string own = "http://127.0.0.1:" + std::to_string(Server->Port());
    auto stopped = [&](const THttpReply& r) {
        Controller->ProcessCommands();
        const bool was = !Controller->Slots()[0]->Enabled;
        Controller->SetRecording(0, true);
        return r.Status == 200 && was;
    };
    const std::vector<std::string> foreign{"Origin: http://evil.example", "Origin: null",
                                           "Referer: http://evil.example/x", "Origin: " + own + ".evil.example",
                                           "Origin: https://127.0.0.1:" + std::to_string(Server->Port())};
    for (const std::string& header : foreign) {
        const auto r = WithHeader("/execute", header, "POST");
        EXPECT_EQ(r.Status, 403) << header;
        EXPECT_EQ(r.Body, "Cross-site requests are not allowed.") << header;
        EXPECT_FALSE(stopped(r)) << header;
    }
    EXPECT_EQ(Count("Refused a cross-site request to /execute from http://evil.example (127.0.0.1)"), 1);
    EXPECT_EQ(Count("Refused a cross-site request to /execute from http://evil.example/x (127.0.0.1)"), 1);
    const auto forged = WithHeader("/execute%0AWeb%20server%20started", "Origin: http://evil.example", "POST");
    EXPECT_EQ(forged.Status, 403);
    EXPECT_FALSE(stopped(forged));
    EXPECT_EQ(Count("Refused a cross-site request to /execute?Web server started from http://evil.example"), 1)
        << "a line break sent by the client forges no line";
    EXPECT_EQ(Count("Refused a cross-site request"), 6);

    // The server's own page, and clients that name no origin (curl, scripts).
    EXPECT_TRUE(stopped(WithHeader("/execute", "Origin: " + own, "POST")));
    EXPECT_TRUE(stopped(WithHeader("/execute", "Referer: " + own + "/index.html", "POST")));
    EXPECT_TRUE(stopped(WithHeader("/execute", "X-Nothing: 1", "POST")));

    // A browser sends cached credentials along with a foreign form: still refused.
    Server->SetPasswordHash(HashWebServerPassword("pw"));
    Server->Deactivate();
    Server->Start(WebSettings("0", "admin"));
    const auto withCredentials = WithHeader("/execute", "Origin: http://evil.example", "POST", "admin:pw");
    EXPECT_EQ(withCredentials.Status, 403);
    EXPECT_FALSE(stopped(withCredentials));

    // Commands that nobody carries out pile up to a bound, then are turned away.
    int accepted = 0;
    THttpReply last;
    for (int i = 0; i < 1001; ++i) {
        last = WithHeader("/execute", "X-Nothing: 1", "POST", "admin:pw");
        accepted += last.Status == 200;
    }
    EXPECT_EQ(accepted, 1000);
    EXPECT_EQ(last.Status, 503);
    EXPECT_EQ(last.Body, "Too many commands are waiting: try again later.");
    Controller->ProcessCommands();
    EXPECT_FALSE(Controller->Slots()[0]->Enabled) << "the queued ones are carried out";
}

TEST_F(WebSecurity, TenFailedLoginsBlockThatAddressForAMinute) {
    Build(1);
    Start("admin", true, "pw");
    const std::string blockedLine = "Too many failed logins from 127.0.0.1";
    // A browser's first try comes without credentials: that is no failed login.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(Fetch("/ws/slots").Status, 401);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Http({"GET", Url("/ws/slots"), {}, {}, "admin:guess" + std::to_string(i)}).Status, 401) << i;
    }
    const auto blocked = Http({"GET", Url("/ws/slots"), {}, {}, "admin:pw"});
    EXPECT_EQ(blocked.Status, 429) << "the 11th, even with the right password";
    EXPECT_EQ(blocked.Body, "Too many failed logins: try again later.");
    EXPECT_EQ(Http({"GET", Url("/ws/slots", "[::1]"), {}, {}, "admin:pw"}).Status, 200) << "another address";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Http({"GET", Url("/ws/slots"), {}, {}, "admin:guess"}).Status, 429);
    }
    Controller->ProcessCommands();
    EXPECT_EQ(Count(blockedLine), 1) << "one line for the blocked period";

    System.Advance(59s);
    EXPECT_EQ(Http({"GET", Url("/ws/slots"), {}, {}, "admin:pw"}).Status, 429);
    System.Advance(2s);
    EXPECT_EQ(Http({"GET", Url("/ws/slots"), {}, {}, "admin:pw"}).Status, 200) << "after the block";
    // The failures before the block do not count again.
    EXPECT_EQ(Http({"GET", Url("/ws/slots"), {}, {}, "admin:guess"}).Status, 401);
    EXPECT_EQ(Http({"GET", Url("/ws/slots"), {}, {}, "admin:pw"}).Status, 200);
    Controller->ProcessCommands();
    EXPECT_EQ(Count(blockedLine), 1);
}

TEST_F(WebSecurity, WithACertificateItSpeaksHttpsOnly) {
    Build(1);
    const std::string cert = Folder("cert.pem");
    const std::string key = Folder("key.pem");
    const auto made = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                 "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                                 key + "' -out '" + cert + "' 2>&1");
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    TWebServerSettings settings = WebSettings("0");
    settings.CertificateFile = cert;
    settings.KeyFile = key;
    Server->Start(settings);
    const std::string path = ":" + std::to_string(Server->Port()) + "/ws/slots";
    THttpCall secure{"GET", "https://127.0.0.1" + path, {}, {}, {}};
    secure.CaFile = cert;
    const auto r = Http(secure);
    EXPECT_EQ(r.CurlCode, 0);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(Http({"GET", "https://127.0.0.1" + path, {}, {}, {}}).CurlCode, 60) << "an unknown certificate";
    const auto plain = Get("http://127.0.0.1" + path);
    EXPECT_NE(plain.CurlCode, 0) << "no plain HTTP on that port";
    EXPECT_EQ(plain.Status, 0);

    Server->Stop();
    WebLog.clear();
    auto startError = [&](const TWebServerSettings& s) {
        try {
            Server->Start(s);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(Server->Active());
            EXPECT_TRUE(!WebLog.empty() && WebLog.back().ends_with(e.what())) << "logged";
            return std::string(e.what());
        }
        return std::string("started");
    };
    std::ofstream(Folder("broken.pem")) << "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n";
    settings.KeyFile = Folder("broken.pem");
    const std::string broken = startError(settings);
    EXPECT_TRUE(broken.starts_with("Error starting web server: Could not start the HTTP service on port ")) << broken;
    EXPECT_NE(broken.find(": ", 68), std::string::npos) << "with the reason: " << broken;
    settings.KeyFile = key;
    settings.CertificateFile = Folder("missing.pem");
    EXPECT_EQ(startError(settings), "Error starting web server: Cannot read the certificate file \"" +
                                        Folder("missing.pem") + "\": No such file or directory");
    settings.CertificateFile = "";
    EXPECT_EQ(startError(settings), "Error starting web server: HTTPS needs both CertificateFile and KeyFile");
}

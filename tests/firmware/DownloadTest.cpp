// The download service's requests against local HTTPS servers: replies, refusals and caps.
#include "app/firmware/FirmwareUpdate.h"
#include "tests/firmware/TestServer.h"

#include <gtest/gtest.h>

using namespace dorvik::firmware;

namespace
{

// The three servers and their certificates are made once and shared by the suite, so their request
// logs carry over from test to test. Each server presents a different certificate: one that should
// be accepted, one for another host and one that is self-signed.
class Download : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certs = new fwtest::Certificates;
        good = new fwtest::Server(*certs, "good");
        wrongHost = new fwtest::Server(*certs, "wronghost");
        selfSigned = new fwtest::Server(*certs, "self");
    }
    static void TearDownTestSuite()
    {
        delete good;
        delete wrongHost;
        delete selfSigned;
        delete certs;
    }
    void SetUp() override
    {
        ASSERT_GT(good->port, 0);
        ASSERT_GT(wrongHost->port, 0);
        ASSERT_GT(selfSigned->port, 0);
    }

    static inline fwtest::Certificates* certs = nullptr;
    static inline fwtest::Server* good = nullptr;
    static inline fwtest::Server* wrongHost = nullptr;
    static inline fwtest::Server* selfSigned = nullptr;
    // Built anew for each test, after SetUpTestSuite has filled certs, which is why the static
    // pointer can be used in this initializer.
    fwtest::ScopedEnv caFile{"SSL_CERT_FILE", certs->ca()};
    const HttpOptions quick{1, 2};
};

using DownloadConcurrency = Download;

} // namespace

TEST_F(Download, Replies)
{
    auto list = httpsGet(versionListUrl(good->url("ok")), maxVersionListReply, quick);
    ASSERT_TRUE(list.ok) << list.error;
    // The versions are plain numbers: 258 is 0x0102 and 769 is 0x0301.
    EXPECT_EQ(parseVersionList(list.body), (std::vector<int>{258, 769}));

    auto image = httpsGet(firmwareUrl(good->url("ok"), 258), maxFirmwareReply, quick);
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_TRUE(isValidFirmware(image.body));
    // A four-byte marker followed by 1,000 image bytes.
    EXPECT_EQ(image.body.size(), 1004u);

    auto calibration =
        httpsGet(calibrationUrl(good->url("ok"), "5A1B", "0123456789abcdef"), maxCalibrationReply, quick);
    ASSERT_TRUE(calibration.ok) << calibration.error;
    EXPECT_TRUE(isValidCalibration(calibration.body));

    // A redirect that stays on https is followed; the one that leads to http is among the failures
    // below.
    auto redirected = httpsGet(versionListUrl(good->url("redirect-https")), maxVersionListReply, quick);
    EXPECT_TRUE(redirected.ok) << redirected.error;
    EXPECT_EQ(parseVersionList(redirected.body), (std::vector<int>{258, 769}));
}

TEST_F(Download, QueryAsTheServerReceivesIt)
{
    // Requests of earlier tests would otherwise be part of the exact list compared below.
    good->clearLog();
    // Unescaped, the & in the second serial would start a new query parameter and cut the serial
    // to "A".
    for (const char* serial : {"5A1B", "A&B C"})
        httpsGet(calibrationUrl(good->url("ok"), serial, "0011223344556677"), maxCalibrationReply, quick);
    httpsGet(firmwareUrl(good->url("ok"), 258), maxFirmwareReply, quick);
    EXPECT_EQ(good->requests(),
              (std::vector<std::string>{"/ok/dorvik/userdata_download.php?serialno=5A1B&uid=0011223344556677",
                                        "/ok/dorvik/userdata_download.php?serialno=A%26B%20C&uid=0011223344556677",
                                        "/ok/dorvik/firmware_download2.php?version=258"}));
}

TEST_F(Download, Failures)
{
    struct
    {
        const char* name;
        std::string url;
        size_t cap;
    } cases[] = {
        {"404", versionListUrl(good->url("404")), maxVersionListReply},
        {"redirect to http", versionListUrl(good->url("redirect-http")), maxVersionListReply},
        {"plain http", "http://127.0.0.1:" + std::to_string(good->port) + "/ok/dorvik/x", maxVersionListReply},
        {"over the cap", firmwareUrl(good->url("big"), 1), maxFirmwareReply},
        {"calibration over the cap", calibrationUrl(good->url("big"), "5A1B", "00"), maxCalibrationReply},
        {"stalled after headers", versionListUrl(good->url("stall")), maxVersionListReply},
        {"wrong host", versionListUrl(wrongHost->url("ok")), maxVersionListReply},
        {"self-signed", versionListUrl(selfSigned->url("ok")), maxVersionListReply},
        {"closed port", versionListUrl("https://127.0.0.1:" + std::to_string(fwtest::closedPort())),
         maxVersionListReply},
    };
    // Whatever the cause, a failed request has the same shape: not ok, an error text, and no
    // partial body, even where bytes had arrived before the cap or the stall.
    for (auto& c : cases)
    {
        auto reply = httpsGet(c.url, c.cap, quick);
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_TRUE(reply.body.empty()) << c.name;
        EXPECT_FALSE(reply.error.empty()) << c.name;
    }
}

TEST_F(Download, BadRepliesFailTheirChecks)
{
    // These bodies are judged by content alone. A transfer that failed would also give an empty,
    // invalid body, so the positive case with just the marker shows that the scenarios are
    // reachable.
    EXPECT_FALSE(isValidFirmware(httpsGet(firmwareUrl(good->url("short"), 1), maxFirmwareReply, quick).body));
    EXPECT_FALSE(isValidFirmware(httpsGet(firmwareUrl(good->url("badmarker"), 1), maxFirmwareReply, quick).body));
    EXPECT_FALSE(
        isValidCalibration(httpsGet(calibrationUrl(good->url("short"), "5", "0"), maxCalibrationReply, quick).body));
    EXPECT_FALSE(isValidCalibration(
        httpsGet(calibrationUrl(good->url("badmarker"), "5", "0"), maxCalibrationReply, quick).body));
    EXPECT_TRUE(isValidFirmware(httpsGet(firmwareUrl(good->url("frmwonly"), 1), maxFirmwareReply, quick).body));
    // An empty vector is not the same as nullopt: these replies count as lists without versions,
    // not as refused ones.
    for (const char* s : {"notarray", "notjson", "empty"})
        EXPECT_EQ(parseVersionList(httpsGet(versionListUrl(good->url(s)), maxVersionListReply, quick).body),
                  std::vector<int>{})
            << s;
    // The text is taken to end at the first NUL byte, so only the entry before it counts.
    EXPECT_EQ(parseVersionList(httpsGet(versionListUrl(good->url("nul")), maxVersionListReply, quick).body),
              std::vector<int>{258});
    // 100,000 opening brackets: refused by the reader's depth limit, a bad list.
    auto deep = httpsGet(versionListUrl(good->url("deep")), maxVersionListReply, quick);
    // The transfer itself succeeds, since the body is within the cap; the refusal comes from
    // parseVersionList.
    ASSERT_TRUE(deep.ok) << deep.error;
    EXPECT_EQ(deep.body.size(), 100000u);
    EXPECT_EQ(parseVersionList(deep.body), std::nullopt);
}

// Only a reply whose end is known may be programmed: a close-delimited body can be a cut one.
TEST_F(Download, ReplyEnds)
{
    struct
    {
        const char* scenario;
        bool ok;           // the transfer itself
        bool endConfirmed; // and what requireConfirmedEnd leaves ok
        size_t size;
    } cases[] = {
        {"ok", true, true, 1004},         {"chunked", true, true, 1004}, {"cut", true, false, 500},
        {"closefull", true, false, 1004}, {"chunkcut", false, false, 0}, {"lengthcut", false, false, 0},
        {"frmwonly", true, true, 4},
    };
    // Each reply is checked twice because requireConfirmedEnd changes it in place. For "cut", the
    // transfer is ok with 500 bytes and an unconfirmed end; afterwards it is not ok, has no body
    // and carries an error. "chunkcut" and "lengthcut" have already failed in the transfer.
    for (auto& c : cases)
    {
        auto reply = httpsGet(firmwareUrl(good->url(c.scenario), 1), maxFirmwareReply, quick);
        EXPECT_EQ(reply.ok, c.ok) << c.scenario << ": " << reply.error;
        EXPECT_EQ(reply.endConfirmed, c.endConfirmed) << c.scenario;
        EXPECT_EQ(reply.body.size(), c.size) << c.scenario;
        requireConfirmedEnd(reply);
        EXPECT_EQ(reply.ok, c.endConfirmed) << c.scenario;
        EXPECT_EQ(reply.body.size(), c.endConfirmed ? c.size : 0u) << c.scenario;
        EXPECT_EQ(reply.error.empty(), c.endConfirmed) << c.scenario;
    }
    // The calibration block the same way.
    auto calibration = httpsGet(calibrationUrl(good->url("calcut"), "5A1B", "00"), maxCalibrationReply, quick);
    // The content check accepts the cut block because its opening marker is intact, so
    // endConfirmed is the one sign that bytes may be lacking.
    EXPECT_TRUE(calibration.ok && isValidCalibration(calibration.body));
    EXPECT_FALSE(calibration.endConfirmed);
}

// A cancel from another thread ends a stalled request at once, also one cancelled before it
// started; a cancel after the end changes nothing.
TEST_F(DownloadConcurrency, Cancel)
{
    fwtest::Watchdog watchdog(120);
    // Far larger limits than quick's, so that a prompt end comes from the cancel and not from a
    // timeout.
    const HttpOptions patient{30, 300};
    {
        HttpCancel cancel;
        good->clearLog();
        HttpReply reply;
        std::thread t(
            [&] { reply = httpsGet(versionListUrl(good->url("stall")), maxVersionListReply, patient, &cancel); });
        // Cancelling before the request has reached the server would test the second case below
        // instead of a stalled transfer.
        while (good->requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel.cancel();
        // The thread writes reply, so it must be joined before reply is read here.
        t.join();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "cancelled");
        EXPECT_TRUE(reply.body.empty());
    }
    {
        HttpCancel cancel;
        // The cancel is remembered by the object: a request that starts later with it ends at
        // once.
        cancel.cancel();
        auto reply = httpsGet(versionListUrl(good->url("stall")), maxVersionListReply, patient, &cancel);
        EXPECT_EQ(reply.error, "cancelled");
    }
    {
        HttpCancel cancel;
        auto reply = httpsGet(versionListUrl(good->url("ok")), maxVersionListReply, patient, &cancel);
        // The reply is already complete, so its body and ok flag must stay as they were.
        cancel.cancel();
        EXPECT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(parseVersionList(reply.body), (std::vector<int>{258, 769}));
    }
}

TEST(DownloadService, BaseUrlFromTheEnvironment)
{
    {
        // The trailing slash is dropped; kept, it would give "/x//dorvik/..." in the URLs built
        // from the base.
        fwtest::ScopedEnv env("DORVIK_UPDATE_URL", "https://127.0.0.1:9/x/");
        EXPECT_EQ(serviceBaseUrl(), "https://127.0.0.1:9/x");
        EXPECT_EQ(versionListUrl(serviceBaseUrl()), "https://127.0.0.1:9/x/dorvik/firmware_download2.php?listversions");
    }
    // The variable may also come from the environment the tests were started in, so it is removed
    // before the default is checked.
    unsetenv("DORVIK_UPDATE_URL");
    // rfind with position 0 can match at the start only, which makes it a prefix test.
    EXPECT_EQ(serviceBaseUrl().rfind("https://", 0), 0u);
}

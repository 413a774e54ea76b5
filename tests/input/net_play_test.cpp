// skplay plays a stream from nginx and from an FTP server to its end.
#include "servers.h"

namespace {

// Runs the real skplay program against a local server for each protocol, then checks the exit
// code, the program's output and what the server recorded.
run_result skplay(const std::string &url)
{
    run_options opt;
    opt.env = {"DISPLAY=" + test_display()};
    // Removes settings inherited from the caller's environment, so that a proxy or unusual buffer
    // sizes there cannot change the result.
    opt.unset = {"SKPLAY_PARSING_CONTROL", "SKPLAY_SYS_READ_CHUNK_SIZE", "SKPLAY_SYS_BUFFER_SIZE",
                 "SKPLAY_HTTP_PROXY_HOSTNAME", "SKPLAY_HTTP_PROXY_PORT"};
    opt.timeout_seconds = 60;
    return run_program({build_program("skplay"), "-a0", "-w14", url}, opt);
}

} // namespace

TEST(NetPlay, SkplayPlaysAnHttpStreamToItsEnd)
{
    nginx_server web(SK_FIXTURE_DIR);
    run_result r = skplay(web.url("/video_ipb.m1v"));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("HTTP/FTP: SIH_size returns "), std::string::npos) << r.out;
    auto lines = web.log_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 matches only at the start of the line, so this is a prefix test that
    // accepts any HTTP/1.x version.
    EXPECT_EQ(lines[0].rfind("GET /video_ipb.m1v HTTP/1.", 0), 0u) << lines[0];
}

TEST(NetPlay, SkplayPlaysAnFtpStreamToItsEnd)
{
    ftp_server ftp(SK_FIXTURE_DIR);
    run_result r = skplay(ftp.url("/video_ipb.m1v"));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("HTTP/FTP: notify_debug: message = \"connected and receiving\""), std::string::npos) << r.out;
    EXPECT_EQ(ftp.commands().back(), "RETR /video_ipb.m1v");
}

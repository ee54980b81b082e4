// Making a world: the description, the test PKI, the device's CA files, and the
// refusals (an existing world, a wrong option, a broken description).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "world_test_support.h"

namespace {

using namespace world_test;
namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, not an error. Two missing files would
// therefore compare equal, so a test that compares files should first show that one of them has
// content, as the check for "BEGIN CERTIFICATE" does below.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and a launcher started on the next line reads the whole text.
void spit(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// Puts the launcher's path in front and passes each element of args on as one argument, so "bad
// name" arrives as a single value with a space in it.
ProcessResult launcher(const std::vector<std::string> &args) {
    std::vector<std::string> argv{world_fixture::launcher_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return world_fixture::run_process(argv);
}

// Lets Cert free the certificate on every way out of a test, including the early return that a
// failed ASSERT makes.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Gives null both when the file cannot be opened and when it holds no readable PEM certificate.
// Only the first certificate in the file is read.
Cert load_cert(const fs::path &p) {
    std::FILE *f = std::fopen(p.c_str(), "r");
    if (!f) return nullptr;
    Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return c;
}

// The store holds this one CA and nothing else, so the answer depends on ca_file alone and not on
// the CAs the machine trusts. The host name is not looked at here; callers check that apart with
// X509_check_host.
bool verifies(X509 *leaf, const fs::path &ca_file) {
    Cert ca = load_cert(ca_file);
    X509_STORE *store = X509_STORE_new();
    // The store takes its own reference, so ca may still free its certificate when the function
    // returns.
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // With this purpose a chain passes only if the leaf may also act as a TLS server, not merely
    // because its signature is right.
    X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
    bool ok = X509_verify_cert(ctx) == 1;
    // The context refers to the store without owning it, so it goes first.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

TEST(WorldCreate, WritesTheDescriptionTheNetworkProcessorReads) {
    World w;
    nlohmann::json d = w.description();
    EXPECT_DOUBLE_EQ(d["time_scale"].get<double>(), 0.01);
    // An ASSERT, because the next line indexes the list. The description is not const here, and
    // indexing past the end of a mutable JSON array adds a null element instead of failing.
    ASSERT_EQ(d["access_points"].size(), 1u);
    const auto &ap = d["access_points"][0];
    EXPECT_EQ(ap["ssid"], "BN");
    EXPECT_EQ(ap["security"], 2);
    EXPECT_EQ(ap["passphrase"], "HarbourLk42");
    EXPECT_EQ(ap["present"], true);
    // Seventeen characters is the length of six two-digit groups with five separators: 6 * 2 + 5.
    // Only the length is checked, not the digits.
    EXPECT_EQ(ap["bssid"].get<std::string>().size(), 17u);
    for (const char *k : {"ip", "gateway", "dns"}) EXPECT_TRUE(ap[k].is_string()) << k;

    struct Host {
        const char *name, *address, *service;
    };
    // The rows are compared by index, so the order of the hosts in world.json is part of what this
    // test fixes: NTP, gateway, inspector.
    const Host expected[] = {{"ntp.example.net", "127.0.0.4", "ntp"},
                             {"sms.example.com", "127.0.0.2", "gateway"},
                             {"inspect.example.org", "127.0.0.3", "inspector"}};
    ASSERT_EQ(d["hosts"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(d["hosts"][i]["name"], expected[i].name);
        EXPECT_EQ(d["hosts"][i]["address"], expected[i].address);
        EXPECT_EQ(d["hosts"][i]["service"], expected[i].service);
        EXPECT_EQ(d["hosts"][i]["ports"], nlohmann::json::object());  // filled by run
    }
    EXPECT_EQ(d["faults"], nlohmann::json::array());

    const std::string ca = slurp(w.ca_file());
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
    // The device's two CA files must be byte-for-byte copies of the world's CA, or the device
    // would not accept the certificates that the world's services show.
    EXPECT_EQ(slurp(w.device_dir() / "fs/cert/orv.crt"), ca);
    EXPECT_EQ(slurp(w.device_dir() / "fs/cert/digi.crt"), ca);
    EXPECT_EQ(fs::status(w.dir() / "pki/ca.key").permissions() & fs::perms::others_read, fs::perms::none);
    // symlink_status looks at the path itself, so a link standing here would show its own mode and
    // not that of the directory behind it. The comparison is exact: 0700 and no other bit.
    EXPECT_EQ(fs::symlink_status(w.device_dir()).permissions(), fs::perms::owner_all)
        << "the image takes a state directory only when nobody else can write to it";
}

TEST(WorldCreate, PkiServesEveryTlsCase) {
    World w;
    const fs::path pki = w.dir() / "pki";
    struct Case {
        const char *file;
        const char *host;
        // Also chooses the CA for the second verification in the loop: ca.crt when true,
        // other-ca.crt when false.
        bool signed_by_world_ca;
        bool names_host;
    };
    // The last two rows each spoil one property and keep the other. A client that refuses one of
    // these certificates can then be refusing it for that property alone.
    const Case cases[] = {
        {"gateway.crt", "sms.example.com", true, true},
        {"inspector.crt", "inspect.example.org", true, true},
        {"other-ca-gateway.crt", "sms.example.com", false, true},
        {"wrong-name.crt", "sms.example.com", true, false},
    };
    // One private key serves all four certificates; the loop checks each of them against it. A
    // service can thus change its certificate without changing its key.
    std::FILE *f = std::fopen((pki / "server.key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Cert cert = load_cert(pki / c.file);
        // The calls below use the raw pointer, so a certificate that did not load must end the
        // test here.
        ASSERT_TRUE(cert);
        // For other-ca-gateway.crt this expects a failure, and the next line expects success
        // against the other CA. Together they show a sound certificate from the wrong issuer, not
        // a damaged one.
        EXPECT_EQ(verifies(cert.get(), pki / "ca.crt"), c.signed_by_world_ca);
        EXPECT_TRUE(verifies(cert.get(), pki / (c.signed_by_world_ca ? "ca.crt" : "other-ca.crt")));
        // X509_check_host gives 1 for a match, 0 for none and a negative number for an error.
        // Comparing with 1 counts an error as no match. The length 0 tells it to measure the host
        // name itself.
        EXPECT_EQ(X509_check_host(cert.get(), c.host, 0, 0, nullptr) == 1, c.names_host);
        EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
        EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
        EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
        // RSA key exchange, the door bell's suite, needs keyEncipherment.
        EXPECT_TRUE(X509_get_key_usage(cert.get()) & KU_KEY_ENCIPHERMENT);
    }
    // The key is a plain pointer with no owner, unlike the certificates, so it is freed by hand
    // after its last use.
    EVP_PKEY_free(key);
}

TEST(WorldCreate, NamesAndDeviceFilesFollowTheOptions) {
    world_fixture::Options o;
    // The value of --ca-files is one argument with a comma between the paths. Each path is
    // absolute as the device sees it and lands under the device's fs folder: "/cert/a.crt" becomes
    // fs/cert/a.crt.
    o.create_args = {"--gateway-host", "gw.test.net", "--inspector-host", "look.test.net", "--ntp-host",
                     "time.test.net", "--ca-files", "/cert/a.crt,/keys/b.pem"};
    World w(o);
    nlohmann::json d = w.description();
    // The hosts keep the order NTP, gateway, inspector, although --ntp-host is given last here.
    EXPECT_EQ(d["hosts"][0]["name"], "time.test.net");
    EXPECT_EQ(d["hosts"][1]["name"], "gw.test.net");
    EXPECT_EQ(d["hosts"][2]["name"], "look.test.net");
    Cert gw = load_cert(w.dir() / "pki/gateway.crt");
    EXPECT_EQ(X509_check_host(gw.get(), "gw.test.net", 0, 0, nullptr), 1);
    EXPECT_TRUE(fs::exists(w.device_dir() / "fs/cert/a.crt"));
    EXPECT_TRUE(fs::exists(w.device_dir() / "fs/keys/b.pem"));
    // A list given by option replaces the default CA files; it does not add to them.
    EXPECT_FALSE(fs::exists(w.device_dir() / "fs/cert/orv.crt"));
}

// A build's settings file: both images, the test image on an access point of its own.
const char kBuildSettings[] = R"({
  "doorbell": {"ap_ssid": "Kelpie Net 5", "ap_passphrase": "tide-over-7-rocks", "ntp_server": "time.test.net",
               "gateway_host": "gw.test.net", "ca_file": "/cert/gw.crt",
               "client_id": "Mn4Pq7Rs1Tv3Wx6Yz9Ab2Cd5Ef8Gh0Jk", "client_secret": "Lw2Gf2Rt7Vp3Qq5T"},
  "doorbell-test": {"ap_ssid": "Lab", "ap_passphrase": "lab-pass-123", "ntp_server": "clock.test.net",
                    "gateway_host": "look.test.net", "ca_file": "/cert/look.crt"}
})";

TEST(WorldCreate, FollowsABuildsSettingsForOwnerOnly) {
    const fs::path dir = world_fixture::make_temp_dir("world-settings-");
    const fs::path settings = dir / "doorbell-settings.json";
    spit(settings, kBuildSettings);
    // Settings that group or others may read are refused with exit code 2, as a later test shows,
    // so the mode is set by hand whatever the umask is.
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
    world_fixture::Options o;
    o.create_args = {"--settings", settings.string()};
    {
        // The world lives in a block of its own so that it is gone before the folder with its
        // settings is removed.
        World w(o);
        nlohmann::json d = w.description();
        ASSERT_EQ(d["access_points"].size(), 2u);
        EXPECT_EQ(d["access_points"][0]["ssid"], "Kelpie Net 5");
        EXPECT_EQ(d["access_points"][0]["passphrase"], "tide-over-7-rocks");
        EXPECT_EQ(d["access_points"][1]["ssid"], "Lab");
        EXPECT_EQ(d["access_points"][1]["passphrase"], "lab-pass-123");
        // Two access points in one world need different BSSIDs, or a device could not tell them
        // apart by that address.
        EXPECT_NE(d["access_points"][0]["bssid"], d["access_points"][1]["bssid"]);
        std::vector<std::string> names;
        for (const auto &h : d["hosts"]) names.push_back(h["name"]);
        // The first three places are NTP, gateway and inspector as before. The test image's
        // gateway_host, look.test.net, fills the inspector's place, and its own NTP name is added
        // at the end, which makes four hosts.
        EXPECT_EQ(names, (std::vector<std::string>{"time.test.net", "gw.test.net", "look.test.net", "clock.test.net"}));
        EXPECT_EQ(d["hosts"][3]["address"], d["hosts"][0]["address"]);  // the one NTP responder
        EXPECT_TRUE(fs::exists(w.device_dir() / "fs/cert/gw.crt"));
        EXPECT_TRUE(fs::exists(w.device_dir() / "fs/cert/look.crt"));
        // The passphrase is in world.json and the device's stored profile: the owner's only.
        EXPECT_EQ(fs::status(w.dir()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(w.device_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(w.dir() / "world.json").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // An option given beside the file wins; the access point then is the option's alone.
        ProcessResult again = launcher({"create", w.dir().string(), "--force", "--settings", settings.string(),
                                        "--ap-ssid", "Other", "--ntp-host", "ntp.example.net"});
        ASSERT_EQ(again.exit_code, 0) << again.err;
        d = w.description();
        ASSERT_EQ(d["access_points"].size(), 1u);
        EXPECT_EQ(d["access_points"][0]["ssid"], "Other");
        // Only the name came from an option, so the passphrase is still the one from the file's
        // "doorbell" section.
        EXPECT_EQ(d["access_points"][0]["passphrase"], "tide-over-7-rocks");
        // One host fewer than before: --ntp-host replaces the NTP names of both images, so the
        // extra entry for clock.test.net is not needed.
        EXPECT_EQ(d["hosts"].size(), 3u);
        EXPECT_EQ(d["hosts"][0]["name"], "ntp.example.net");
    }
    fs::remove_all(dir);
}

TEST(WorldCreate, RefusesToReplaceAWorldUnlessForced) {
    World w;
    const std::string description = slurp(w.dir() / "world.json"), ca = slurp(w.ca_file());
    // A marker in the device's state. The forced create at the end must renew the CA files and
    // leave this file as it is.
    spit(w.device_dir() / "settings.json", "kept");

    // The time scale differs from the world's own, so had the refused command rewritten
    // world.json, the comparison below would show it.
    ProcessResult again = launcher({"create", w.dir().string(), "--time-scale", "2"});
    // Refusing to overwrite exits with 1; a wrong command line exits with 2.
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(w.dir() / "world.json"), description);
    EXPECT_EQ(slurp(w.ca_file()), ca);

    ProcessResult forced = launcher({"create", w.dir().string(), "--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_NE(slurp(w.ca_file()), ca);  // a fresh CA
    // The device's copy must follow the new CA. With the old one left in place, the device would
    // refuse every service of the renewed world.
    EXPECT_EQ(slurp(w.device_dir() / "fs/cert/orv.crt"), slurp(w.ca_file()));
    EXPECT_EQ(slurp(w.device_dir() / "settings.json"), "kept");
}

TEST(WorldCommandLine, WrongOptionsExitWithTwoAndWriteNothing) {
    World w;  // for the ctl cases
    const std::string description = slurp(w.dir() / "world.json");
    // Every create row aims at this one path, so a single check after the loop shows that none of
    // them made it.
    const fs::path fresh = w.dir().parent_path() / "not-made";
    const std::string W = w.dir().string(), F = fresh.string();
    // Settings that other users may read, and settings that cannot be one world.
    const fs::path readable = w.dir().parent_path() / "readable-settings.json";
    spit(readable, kBuildSettings);
    fs::permissions(readable, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    const fs::path clash = w.dir().parent_path() / "clash-settings.json";
    // Both images name the access point "BN" but with different passphrases, and one access point
    // cannot have two.
    spit(clash, R"({"doorbell": {"ap_ssid": "BN", "ap_passphrase": "one-pass-111"},
                    "doorbell-test": {"ap_ssid": "BN", "ap_passphrase": "two-pass-222"}})");
    fs::permissions(clash, fs::perms::owner_read | fs::perms::owner_write);
    const std::string R = readable.string(), C = clash.string();
    // Each row should break one rule, so that its exit code speaks for that rule. The --ca-files
    // rows, for example, are a path without a leading slash, one that climbs out with "..", and an
    // empty entry after a trailing comma. The world is never started, so the ctl rows must be
    // refused for their arguments and not for want of a running world.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"explode", W},
        {"create"},
        {"create", F, "--bogus"},
        {"create", F, "--time-scale", "-1"},
        {"create", F, "--time-scale", "fast"},
        {"create", F, "--gateway-host"},
        {"create", F, "--gateway-host", "bad name"},
        {"create", F, "--ca-files", "cert/orv.crt"},
        {"create", F, "--ca-files", "/../../escape.crt"},
        {"create", F, "--ca-files", "/cert/a.crt,"},
        {"create", F, "extra"},
        {"create", F, "--settings", R},
        {"create", F, "--settings", R + ".missing"},
        {"create", F, "--settings", C},
        {"run"},
        {"run", W, "--client-secret", "Rk8eVm9WcY5gLw7V"},
        {"run", W, "--client-id=Qz3TnVb8LpR2kWc6YhJ4sDf9GmX1aEo7"},
        {"run", W, "--settings", R},
        {"run", W, "--seconds", "0"},
        {"run", W, "--what"},
        {"ctl", W},
        {"ctl", W, "warp"},
        {"ctl", W, "ntp"},
        {"ctl", W, "ntp", "loud"},
        {"ctl", W, "ntp-clock", "fixed", "soon"},
        {"ctl", W, "ntp-clock", "fixed", "-5"},
        {"ctl", W, "gateway", "explode"},
        {"ctl", W, "gateway", "token-huge", "10"},
        {"ctl", W, "gateway", "token-401", "3000"},
        {"ctl", W, "ap", "BN", "sideways"},
        {"ctl", W, "ap", "Nowhere", "down"},
        {"ctl", W, "wait-messages", "many"},
        {"ctl", W, "wait-messages", "1", "--timeout", "0"},
        {"ctl", W, "messages", "--timeout", "1"},
    };
    for (const auto &args : cases) {
        // Becomes the trace text, so a failure names the command line that caused it.
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        ProcessResult r = launcher(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(slurp(w.dir() / "world.json"), description);
    // The ctl rows for ntp and gateway are refused before they leave a mode file behind.
    EXPECT_FALSE(fs::exists(w.dir() / "run" / "ntp.mode"));
    EXPECT_FALSE(fs::exists(w.dir() / "run" / "gateway.mode"));
}

// One reader of the description for the world and the device: a value the image would
// refuse is refused by create already, in the image's words, and nothing is written.
TEST(WorldCommandLine, CreateRefusesWhatTheImageWouldRefuse) {
    const fs::path fresh = fs::temp_directory_path() / ("doorbell-refused-" + std::to_string(::getpid()));
    // A process id can come round again, so a folder left by an earlier run under the same number
    // is cleared first.
    fs::remove_all(fresh);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // 2000 is a well-formed number above the limit of 1000. 1e400 is too large for a double, whose
    // greatest value is about 1.8e308.
    for (const Case &c : {Case{{"--time-scale", "2000"}, "\"time_scale\" must be a number above 0 (at most 1000)"},
                          Case{{"--time-scale", "1e400"}, ""}}) {
        std::vector<std::string> args = {"create", fresh.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[1]);
        ProcessResult r = launcher(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(fresh));
    }
}

TEST(WorldCommandLine, EveryCommandHasHelp) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--help"}, {"create", "--help"}, {"run", "--help"}, {"ctl", "--help"}}) {
        ProcessResult r = launcher(args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        // The usage text is looked for on standard output; asking for help is not an error.
        EXPECT_NE(r.out.find("usage: doorbell-world"), std::string::npos) << r.out;
    }
}

TEST(WorldCommandLine, ABrokenDescriptionIsReportedAndKept) {
    struct Case {
        const char *what;
        std::string text;
        bool broken_for_ctl;  // ctl needs no services
    };
    // The rows of nested brackets sit around the limit of 64 levels. In the last one the outer
    // object is one level and the 64 arrays are the rest, 65 in all, just one too many. The row of
    // 100000 shows that the depth is refused by count, before a reader that recurses could use up
    // its stack.
    const std::vector<Case> broken = {
        {"truncated", R"({"time_scale": 1.0, "access_points": [)", true},
        {"not an object", "[]", true},
        {"hosts not a list", R"({"access_points": [], "hosts": 3})", true},
        {"address not IPv4", R"({"access_points": [], "hosts": [{"name": "a", "address": "local", "service": "ntp", "ports": {"123": 0}}]})", true},
        {"port out of range", R"({"access_points": [], "hosts": [{"name": "a", "address": "127.0.0.4", "ports": {"123": 70000}}]})", true},
        {"present not boolean", R"({"access_points": [{"ssid": "BN", "present": "yes"}], "hosts": []})", true},
        {"no services", R"({"access_points": [{"ssid": "BN", "present": true}], "hosts": []})", false},
        {"nested 100000 deep", R"({"access_points": [], "hosts": [], "x": )" + std::string(100000, '[') +
                                   std::string(100000, ']') + "}",
         true},
        {"nested 65 deep", R"({"access_points": [], "hosts": [], "x": )" + std::string(64, '[') +
                               std::string(64, ']') + "}",
         true},
    };
    World w;
    for (const auto &c : broken) {
        SCOPED_TRACE(c.what);
        const std::string &text = c.text;
        spit(w.dir() / "world.json", text);
        // The time limit ends a run that wrongly accepts the description, so the test fails
        // instead of hanging.
        std::vector<std::vector<std::string>> commands{{"run", w.dir().string(), "--seconds", "5"}};
        if (c.broken_for_ctl) commands.push_back({"ctl", w.dir().string(), "ap", "BN", "down"});
        for (const auto &cmd : commands) {
            ProcessResult r = launcher(cmd);
            EXPECT_EQ(r.exit_code, 2) << cmd[0];
            EXPECT_NE(r.err.find("world.json"), std::string::npos) << r.err.substr(0, 300);
            // The check hangs on the row's name: a row about depth must have a name that starts
            // with "nested" to be held to this message.
            if (std::string(c.what).starts_with("nested")) {
                EXPECT_NE(r.err.find("nested deeper than 64 levels"), std::string::npos) << r.err;
            }
            // The launcher must leave the broken text as it found it, so that its owner can still
            // mend it.
            EXPECT_EQ(slurp(w.dir() / "world.json"), text);
            EXPECT_FALSE(fs::exists(w.dir() / "run" / "ready"));
        }
    }
}

}  // namespace

namespace {

// What stands where a file should be: a FIFO nobody writes to, or a file far too large.
enum class InTheWay { fifo, huge };

void put_in_the_way(const fs::path &p, InTheWay what) {
    // mkfifo fails if something already has the name, so the old file goes first. Nothing happens
    // if there is none.
    fs::remove(p);
    if (what == InTheWay::fifo) {
        // Mode 0600 rules out a refusal over permissions; what is left to object to is the kind of
        // file.
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno);
    } else {
        spit(p, "{");
        // 300 * 1024 * 1024 is 314572800, the byte count that the expected messages quote. Change
        // one and the other must change too.
        fs::resize_file(p, 300u * 1024 * 1024);  // sparse: costs no disk
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST(WorldCommandLine, AFifoOrAHugeFileIsRefusedWithItsPathAtOnce) {
    World w;
    const fs::path elsewhere = world_fixture::make_temp_dir("world-in-the-way-");
    const fs::path description = w.dir() / "world.json", settings = elsewhere / "settings.json";
    // The sound description, put back after each case that replaced world.json, because the
    // --settings cases need a world that reads well.
    const std::string kept = slurp(description);
    struct Case {
        const char *what;
        fs::path file;
        InTheWay kind;
        std::vector<std::vector<std::string>> commands;
        const char *fault;
    };
    const std::string dir = w.dir().string();
    const std::vector<Case> cases = {
        {"world.json a FIFO", description, InTheWay::fifo,
         {{"run", dir, "--seconds", "5"}, {"ctl", dir, "ap", "BN", "down"}, {"ctl", dir, "messages"}},
         "is a FIFO, not a regular file"},
        {"world.json of 300 MB", description, InTheWay::huge,
         {{"run", dir, "--seconds", "5"}, {"ctl", dir, "ntp", "silent"}},
         "314572800 bytes, more than the 1048576 it may hold"},
        {"--settings a FIFO", settings, InTheWay::fifo,
         {{"run", dir, "--seconds", "5", "--settings", settings.string()},
          {"create", dir, "--force", "--settings", settings.string()}},
         "is a FIFO, not a regular file"},
        {"--settings of 300 MB", settings, InTheWay::huge,
         {{"run", dir, "--seconds", "5", "--settings", settings.string()}},
         "314572800 bytes, more than the 1048576 it may hold"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_in_the_way(c.file, c.kind);
        for (const auto &cmd : c.commands) {
            std::vector<std::string> argv{world_fixture::launcher_path()};
            argv.insert(argv.end(), cmd.begin(), cmd.end());
            // Opening a FIFO to read waits until someone opens it to write, which nobody does
            // here. The limit turns such a wait into timed_out instead of a test that never ends.
            ProcessResult r = world_fixture::run_process(argv, std::chrono::seconds(20));
            ASSERT_FALSE(r.timed_out) << cmd[0] << " waited on " << c.file;
            EXPECT_EQ(r.exit_code, 2) << cmd[0] << " " << cmd[2];
            EXPECT_NE(r.err.find(c.file.string() + ": " + c.fault), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(w.dir() / "run" / "ready"));
        }
        // Reads both ways: the FIFO must still be a FIFO after the commands, and the huge file
        // must not have become one.
        EXPECT_EQ(c.kind == InTheWay::fifo, fs::is_fifo(c.file));
        fs::remove(c.file);
        if (c.file == description) spit(description, kept);
    }
    fs::remove_all(elsewhere);
}

}  // namespace

namespace {

// A world directory someone else could have planted in, and what the world does with it.
TEST(WorldDirectory, OneOthersCouldPlantInIsRefusedAndNothingIsWrittenThroughIt) {
    const fs::path base = world_fixture::make_temp_dir("world-planted-");
    // Each directory made by fresh has its log linked to this file, so any write that follows the
    // link changes this text.
    const fs::path victim = base / "victim.txt";
    spit(victim, "the victim's own\n");
    World good;  // a sound world to point at
    const std::string gd = good.dir().string();
    struct Case {
        const char *what;
        // A function and not a path, so that a directory is made only when its case runs, after
        // the check for root.
        std::function<fs::path()> make;  // the world directory to try
        std::vector<std::string> commands;
        const char *fault;
        bool needs_root;
    };
    // Starts from a directory with mode 0700 throughout, so each case adds just the fault it is
    // named for.
    auto fresh = [&](const char *name) {
        fs::path d = base / name;
        fs::create_directories(d / "run");
        fs::permissions(d, fs::perms::owner_all);
        fs::permissions(d / "run", fs::perms::owner_all);
        fs::create_symlink(victim, d / "run" / "world.log");
        return d;
    };
    const std::vector<Case> cases = {
        {"made by another user",
         [&] {
             fs::path d = fresh("theirs");
             // ADD_FAILURE and not ASSERT, because an ASSERT returns without a value and this
             // lambda must return a path.
             if (::chown(d.c_str(), 65534, 65534) != 0) ADD_FAILURE() << std::strerror(errno);
             return d;
         },
         {"create", "run", "ctl"}, "belongs to user 65534, not to this user", true},
        {"its run folder another user's",
         [&] {
             fs::path d = fresh("their-run");
             if (::chown((d / "run").c_str(), 65534, 65534) != 0) ADD_FAILURE() << std::strerror(errno);
             return d;
         },
         {"create", "run", "ctl"}, "run' belongs to user 65534", true},
        {"writable by the group",
         [&] {
             fs::path d = fresh("shared");
             ::chmod(d.c_str(), 0770);
             return d;
         },
         {"create", "run", "ctl"}, "is writable by others (mode 0770)", false},
        {"a symbolic link to a world",
         [&] {
             fs::create_directory_symlink(good.dir(), base / "link");
             return base / "link";
         },
         {"create", "run", "ctl"}, "is a symbolic link; give the directory itself", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a directory away
        const fs::path dir = c.make();
        for (const auto &cmd : c.commands) {
            std::vector<std::string> args{cmd, dir.string()};
            if (cmd == "run") args.insert(args.end(), {"--seconds", "5"});
            // The command itself is a valid one, so the refusal can only come from the directory.
            if (cmd == "ctl") args.insert(args.end(), {"ntp", "silent"});
            ProcessResult r = launcher(args);
            EXPECT_EQ(r.exit_code, 2) << cmd << ": " << r.err;
            EXPECT_NE(r.err.find(c.fault), std::string::npos) << cmd << ": " << r.err;
        }
        EXPECT_EQ(slurp(victim), "the victim's own\n");
        EXPECT_FALSE(fs::exists(dir / "run" / "ready"));
        // In the symbolic link case this path leads into the good world's own run folder, so it
        // also shows that ctl did not write through the link.
        EXPECT_FALSE(fs::exists(dir / "run" / "ntp.mode"));
    }

    // A world of one's own with its log a link: refused by name, the link's target untouched.
    fs::path log = good.dir() / "run" / "world.log";
    // create_symlink throws if the name is taken, so a log already there is removed first.
    fs::remove(log);
    fs::create_symlink(victim, log);
    ProcessResult r = launcher({"run", gd, "--seconds", "5"});
    // The directory itself is in order here and only its log is refused, which exits with 1 where
    // the cases above exit with 2.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(log.string() + " is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(victim), "the victim's own\n");
    fs::remove(log);
    // remove_all deletes symbolic links and does not follow them, so the link to the good world
    // goes and that world's files stay.
    fs::remove_all(base);
}

}  // namespace

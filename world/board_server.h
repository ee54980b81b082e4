// The board page: the door bell's buttons, its console as it comes, the phone that gets
// the gateway's SMS and the world's switches, served over HTTP on 127.0.0.1 with a
// random per-run token that every API request must carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "service_log.h"
#include "world_files.h"

namespace world {

struct BoardOptions {
    std::filesystem::path console;  // the image's standard output, as a file it appends to
    std::filesystem::path control;  // the image's control socket
};

class BoardServer {
public:
    // Binds 127.0.0.1 on an ephemeral port; throws on failure.
    BoardServer(const Paths &paths, const BoardOptions &options, Log &log);
    ~BoardServer();
    BoardServer(const BoardServer &) = delete;
    BoardServer &operator=(const BoardServer &) = delete;

    uint16_t port() const;
    // http://127.0.0.1:PORT/?token=TOKEN
    std::string url() const;
    void start();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The page's files, built in from world/board.
struct BoardAsset {
    const char *path;
    const char *type;
    const char *body;
};
extern const BoardAsset kBoardAssets[];
extern const unsigned kBoardAssetCount;

}  // namespace world

// Writes a history of utilization samples for many devices through the console's storage, for
// the database of bench/console_backup (simulated agents' samples carry the server's clock, so a
// month of them cannot be sent in a bench run). Run it while the server is stopped.
//   console_backup_seed DATA_FOLDER DEVICES DAYS MINUTES_BETWEEN_SAMPLES
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>

#include "console/Clock.h"
#include "console/Config.h"
#include "console/Store.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: console_backup_seed DATA_FOLDER DEVICES DAYS MINUTES_BETWEEN_SAMPLES\n";
        return 2;
    }
    std::string error;
    auto config = console::Config::Load(argv[1], error);
    if (!config) {
        std::cerr << error << "\n";
        return 1;
    }
    auto store = console::Store::Open(config->database, config->folder, console::OpenMode::kExisting, error);
    if (!store) {
        std::cerr << error << "\n";
        return 1;
    }
    const std::int64_t devices = std::stoll(argv[2]), days = std::stoll(argv[3]),
                       step = std::stoll(argv[4]) * 60000;
    console::DeviceQuery query;
    query.limit = static_cast<int>(std::min<std::int64_t>(devices, 1000));
    std::vector<std::int64_t> ids;
    for (query.offset = 0; static_cast<std::int64_t>(ids.size()) < devices; query.offset += query.limit) {
        auto page = store->ListDevices(query);
        for (const auto& d : page.devices)
            if (static_cast<std::int64_t>(ids.size()) < devices) ids.push_back(d.id);
        if (page.devices.empty()) break;
    }
    if (static_cast<std::int64_t>(ids.size()) < devices) {
        std::cerr << "only " << ids.size() << " devices in the database\n";
        return 1;
    }
    const auto began = std::chrono::steady_clock::now();
    const std::int64_t now = console::NowMs();
    std::int64_t written = 0;
    for (std::int64_t device : ids) {
        for (std::int64_t at = now - days * 86400000; at < now - step; at += step) {
            const double hour = static_cast<double>(at % 86400000) / 3600000.0;
            console::Sample s;
            s.at = at;
            s.cpuAverage =
                20 + 15 * std::sin(hour / 24 * 2 * M_PI) + static_cast<double>((at / step + device) % 7);
            s.cpuPeak = std::min(100.0, s.cpuAverage * 1.8);
            s.memoryAverage = 45 + 10 * std::cos(static_cast<double>(at) / 86400000.0);
            s.memoryPeak = std::min(100.0, s.memoryAverage + 12);
            s.cpuNow = s.cpuAverage;
            s.visibleMemory = 16ll << 30;
            s.availableMemory =
                static_cast<std::int64_t>(static_cast<double>(s.visibleMemory) * (1 - s.memoryAverage / 100));
            store->AddSample(device, s);
            ++written;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << written << " samples for " << ids.size() << " devices in " << seconds << " s\n";
    return 0;
}

// Writes a history of utilization samples for one device through the console's storage, for the
// device-page figure of bench/console_page (a simulated agent's samples carry the server's clock,
// so a month of them cannot be sent in a bench run).
//   console_page_seed DATA_FOLDER DEVICE_NAME DAYS MINUTES_BETWEEN_SAMPLES
#include <cmath>
#include <iostream>
#include <string>

#include "console/Clock.h"
#include "console/Config.h"
#include "console/Store.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: console_page_seed DATA_FOLDER DEVICE_NAME DAYS MINUTES_BETWEEN_SAMPLES\n";
        return 2;
    }
    std::string error;
    auto config = console::Config::Load(argv[1], error);
    if (!config) {
        std::cerr << error << "\n";
        return 1;
    }
    auto store = console::Store::Open(config->database, config->folder, error);
    if (!store) {
        std::cerr << error << "\n";
        return 1;
    }
    console::DeviceQuery query;
    query.text = argv[2];
    query.limit = 10;
    std::int64_t device = 0;
    for (const auto& d : store->ListDevices(query).devices)
        if (d.name == argv[2]) device = d.id;
    if (device == 0) {
        std::cerr << "no device named " << argv[2] << "\n";
        return 1;
    }
    const std::int64_t days = std::stoll(argv[3]), step = std::stoll(argv[4]) * 60000;
    const std::int64_t now = console::NowMs();
    int written = 0;
    for (std::int64_t at = now - days * 86400000; at < now - step; at += step) {
        const double hour = static_cast<double>(at % 86400000) / 3600000.0;
        console::Sample s;
        s.at = at;
        s.cpuAverage = 20 + 15 * std::sin(hour / 24 * 2 * M_PI) + (at / step % 7);
        s.cpuPeak = std::min(100.0, s.cpuAverage * 1.8);
        s.memoryAverage = 45 + 10 * std::cos(static_cast<double>(at) / 86400000.0);
        s.memoryPeak = std::min(100.0, s.memoryAverage + 12);
        s.cpuNow = s.cpuAverage;
        s.visibleMemory = 16ll << 30;
        s.availableMemory = static_cast<std::int64_t>(s.visibleMemory * (1 - s.memoryAverage / 100));
        store->AddSample(device, s);
        ++written;
    }
    std::cout << written << " samples for device " << device << "\n";
    return 0;
}

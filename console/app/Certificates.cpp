// `cert renew`: a new server certificate from the data folder's CA.
#include <unistd.h>

#include <iostream>

#include "Commands.h"
#include "Pki.h"
#include "console/Config.h"

namespace console {

int CertCommand(const Args& args)
{
    auto fail = [](const std::string& text) {
        std::cerr << "halvex-console: " << text << "\n";
        return 1;
    };
    if (args.empty() || args[0] != "renew")
        return fail("usage: cert renew DIR [--names HOST|ADDRESS ...] [--ca-key FILE]");
    std::string folder, caKey;
    std::vector<std::string> names;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--ca-key") {
            if (i + 1 >= args.size()) return fail("--ca-key needs a file");
            caKey = args[++i];
        } else if (args[i] == "--names") {
            // Every following word up to the next option.
            while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) names.push_back(args[++i]);
            if (names.empty()) return fail("--names needs at least one name");
        } else if (args[i].rfind("--", 0) == 0) {
            return fail("unknown option " + args[i]);
        } else if (folder.empty()) {
            // A folder is recognized only outside a --names list: 'renew --names a DIR' takes DIR
            // as a second name and then ends for want of a folder.
            folder = args[i];
        } else {
            return fail("cert renew takes one data folder");
        }
    }
    if (folder.empty()) return fail("cert renew takes one data folder");
    std::string error;
    auto config = Config::Load(folder, error);
    if (!config) return fail(error);
    RenewRequest request;
    request.caCert = config->PathOf(config->caCert);
    request.serverCert = config->PathOf(config->serverCert);
    request.serverKey = config->PathOf(config->serverKey);
    request.names = names;
    // Only this default path is checked for existence below; a path given with --ca-key goes to
    // RenewServerCertificate as it is.
    request.caKey = caKey.empty() ? folder + "/ca.key" : caKey;
    if (caKey.empty() && access(request.caKey.c_str(), F_OK) != 0)
        return fail("the CA's key is not in " + folder +
                    " (kept offline?): give it with --ca-key FILE; nothing changed");
    std::string serial;
    if (!RenewServerCertificate(request, serial, error)) return fail(error + "; nothing changed");
    const auto notAfter = CertificateNotAfter(request.serverCert);
    std::cout << "new server certificate " << request.serverCert << " (serial " << serial << ")";
    // Seconds left, turned into days. The certificate is already issued by now, so a missing date
    // only shortens the message.
    if (notAfter) std::cout << ", valid for " << (*notAfter - time(nullptr)) / 86400 << " days";
    std::cout << "\nA running server takes it on SIGHUP (kill -HUP PID); agents keep trusting the same CA.\n";
    return 0;
}

}  // namespace console

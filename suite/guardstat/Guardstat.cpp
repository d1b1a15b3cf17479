// Asks the security center's WMI namespace which antivirus and firewall products are registered.
#include <windows.h>
// after windows.h
#include <wbemidl.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "Guardstat.h"
#include "SecurityCenterState.h"
#include "win/ComPtr.h"
#include "win/UniqueResource.h"

namespace {

using kzwin::ComPtr;

struct Product {
    std::wstring name;
    uint32_t state = 0;
};

// One query of the security center's namespace; COM is initialised by the caller.
void QueryProducts(const wchar_t* className, std::vector<Product>& out)
{
    {
        ComPtr<IWbemLocator> locator;
        ComPtr<IWbemServices> services;
        ComPtr<IEnumWbemClassObject> rows;
        const kzwin::UniqueBstr ns(SysAllocString(L"ROOT\\SecurityCenter2"));
        std::wstring queryText = std::wstring(L"SELECT displayName, productState FROM ") + className;
        const kzwin::UniqueBstr language(SysAllocString(L"WQL"));
        const kzwin::UniqueBstr query(SysAllocString(queryText.c_str()));
        if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                       reinterpret_cast<void**>(locator.put()))) &&
            SUCCEEDED(locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                             services.put())) &&
            SUCCEEDED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                        EOAC_NONE)) &&
            SUCCEEDED(services->ExecQuery(language.get(), query.get(),
                                          WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                          rows.put()))) {
            for (;;) {
                ComPtr<IWbemClassObject> row;
                ULONG returned = 0;
                if (rows->Next(10000, 1, row.put(), &returned) != WBEM_S_NO_ERROR || returned == 0) break;
                Product product;
                VARIANT v;
                VariantInit(&v);
                if (SUCCEEDED(row->Get(L"displayName", 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR &&
                    v.bstrVal)
                    product.name = v.bstrVal;
                VariantClear(&v);
                if (SUCCEEDED(row->Get(L"productState", 0, &v, nullptr, nullptr)) &&
                    SUCCEEDED(VariantChangeType(&v, &v, 0, VT_UI4)))
                    product.state = v.ulVal;
                VariantClear(&v);
                out.push_back(std::move(product));
            }
        }
    }
}

struct Status {
    std::wstring product, state;
    int32_t count = 0, rawState = 0;
};

Status Describe(const std::vector<Product>& products)
{
    Status status;
    status.count = static_cast<int32_t>(products.size());
    status.rawState = products.empty() ? 0 : static_cast<int32_t>(products.front().state);
    for (size_t i = 0; i < products.size(); ++i) {
        if (i > 0) {
            status.product += L"; ";
            status.state += L"; ";
        }
        status.product += products[i].name;
        status.state += guardstat::DescribeProductState(products[i].state);
    }
    return status;
}

struct SecurityCenter {
    Status antivirus, firewall;
};

// Asking the security center takes long (a WMI connection per query), and its answer changes
// only when a product is installed, removed, switched on or off. The last answer is kept: a caller
// gets it at once, and an answer older than kMaxAgeMs is asked for again on a thread of its own
// while callers go on getting the kept one. Only the very first caller waits for an answer.
class StatusCache {
public:
    static constexpr DWORD kMaxAgeMs = 5 * 60 * 1000;

    SecurityCenter Get()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!have_) {
            if (!refreshing_) StartRefresh();
            ready_.wait(lock, [this] { return have_; });
        } else if (GetTickCount() - fetched_ >= kMaxAgeMs && !refreshing_) {
            StartRefresh();
        }
        return value_;
    }

private:
    // Called with mutex_ held.
    void StartRefresh()
    {
        refreshing_ = true;
        // The thread is never joined: only its handle is let go.
        const kzwin::UniqueHandle thread(CreateThread(nullptr, 0, &StatusCache::Refresh, this, 0, nullptr));
        if (thread) {
            return;
        }
        // No thread to spare: ask on this one (without the lock, as the thread would).
        mutex_.unlock();
        Refresh(this);
        mutex_.lock();
    }

    // On a thread of its own, so the caller's COM apartment (if any) is left alone.
    static DWORD WINAPI Refresh(LPVOID self)
    {
        auto* cache = static_cast<StatusCache*>(self);
        std::vector<Product> antivirus, firewall;
        {
            const kzwin::ComScope com(COINIT_MULTITHREADED);
            if (com.ok()) {
                QueryProducts(L"AntiVirusProduct", antivirus);
                QueryProducts(L"FirewallProduct", firewall);
            }
        }
        SecurityCenter fresh{Describe(antivirus), Describe(firewall)};
        std::lock_guard<std::mutex> guard(cache->mutex_);
        cache->value_ = std::move(fresh);
        cache->fetched_ = GetTickCount();
        cache->have_ = true;
        cache->refreshing_ = false;
        cache->ready_.notify_all();
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    SecurityCenter value_;
    DWORD fetched_ = 0;
    bool have_ = false, refreshing_ = false;
};

SecurityCenter Current()
{
    // Never destroyed: a refresh may still be running when the process ends.
    static StatusCache* const cache = new StatusCache();
    return cache->Get();
}

void Hand(const Status& status, std::wstring& product, std::wstring& state, int32_t& count, int32_t& rawState)
{
    product = status.product;
    state = status.state;
    count = status.count;
    rawState = status.rawState;
}

}  // namespace

Guardstat::Guardstat() = default;
Guardstat::~Guardstat() = default;

void Guardstat::GetAntivirusStatus(std::wstring& product, std::wstring& state, int32_t& productCount,
                                   int32_t& rawState)
{
    Hand(Current().antivirus, product, state, productCount, rawState);
}

void Guardstat::GetFirewallStatus(std::wstring& product, std::wstring& state, int32_t& productCount,
                                  int32_t& rawState)
{
    Hand(Current().firewall, product, state, productCount, rawState);
}

// Asks the security center's WMI namespace which antivirus and firewall products are registered.
#include <windows.h>
// after windows.h
#include <wbemidl.h>

#include <thread>
#include <vector>

#include "Guardstat.h"
#include "SecurityCenterState.h"
#include "win/ComPtr.h"

namespace {

using kzwin::ComPtr;

struct Product {
    std::wstring name;
    uint32_t state = 0;
};

// Runs on a thread of its own so the caller's COM apartment (if any) is left alone.
void QueryProducts(const wchar_t* className, std::vector<Product>& out)
{
    const kzwin::ComScope com(COINIT_MULTITHREADED);
    if (!com.ok()) return;
    {
        ComPtr<IWbemLocator> locator;
        ComPtr<IWbemServices> services;
        ComPtr<IEnumWbemClassObject> rows;
        BSTR ns = SysAllocString(L"ROOT\\SecurityCenter2");
        std::wstring queryText = std::wstring(L"SELECT displayName, productState FROM ") + className;
        BSTR language = SysAllocString(L"WQL");
        BSTR query = SysAllocString(queryText.c_str());
        if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                       reinterpret_cast<void**>(locator.put()))) &&
            SUCCEEDED(
                locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put())) &&
            SUCCEEDED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                        EOAC_NONE)) &&
            SUCCEEDED(services->ExecQuery(language, query,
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
        SysFreeString(ns);
        SysFreeString(language);
        SysFreeString(query);
    }
}

void Describe(const wchar_t* className, std::wstring& product, std::wstring& state, int32_t& count,
              int32_t& rawState)
{
    std::vector<Product> products;
    std::thread worker([&] { QueryProducts(className, products); });
    worker.join();
    product.clear();
    state.clear();
    count = static_cast<int32_t>(products.size());
    rawState = products.empty() ? 0 : static_cast<int32_t>(products.front().state);
    for (size_t i = 0; i < products.size(); ++i) {
        if (i > 0) {
            product += L"; ";
            state += L"; ";
        }
        product += products[i].name;
        state += guardstat::DescribeProductState(products[i].state);
    }
}

}  // namespace

Guardstat::Guardstat() = default;
Guardstat::~Guardstat() = default;

void Guardstat::GetAntivirusStatus(std::wstring& product, std::wstring& state, int32_t& productCount,
                                   int32_t& rawState)
{
    Describe(L"AntiVirusProduct", product, state, productCount, rawState);
}

void Guardstat::GetFirewallStatus(std::wstring& product, std::wstring& state, int32_t& productCount,
                                  int32_t& rawState)
{
    Describe(L"FirewallProduct", product, state, productCount, rawState);
}

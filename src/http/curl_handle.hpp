// Owning pointers for libcurl's handles and strings: one deleter, named by the libcurl function
// that frees the kind of object it holds.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace vm {

template <auto Free>
struct CurlFree {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <typename T, auto Free>
using CurlHandle = std::unique_ptr<T, CurlFree<Free>>;

using CurlEasy = CurlHandle<CURL, curl_easy_cleanup>;
using CurlHeaderList = CurlHandle<curl_slist, curl_slist_free_all>;
using CurlUrl = CurlHandle<CURLU, curl_url_cleanup>;
using CurlText = CurlHandle<char, curl_free>;

}  // namespace vm

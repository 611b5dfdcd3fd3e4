#include "api/router.h"

#include <algorithm>
#include <cctype>

namespace api {
namespace {

constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> segs;
    if (path.empty() || path.front() != '/') return segs;
    std::size_t start = 1;
    for (;;) {
        std::size_t slash = path.find('/', start);
        segs.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segs;
}

bool sameMethod(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

}  // namespace

const base::Error& ErrNoRoute() {
    static const base::Error& e = base::Error::sentinel("no matching operation was found");
    return e;
}

const base::Error& ErrMethodNotAllowed() {
    static const base::Error& e = base::Error::sentinel("method not allowed");
    return e;
}

Router::Router(const Json& doc) {
    auto paths = doc.find("paths");
    if (paths == doc.end() || !paths->is_object()) return;
    for (auto p = paths->begin(); p != paths->end(); ++p) {
        if (!p->is_object()) continue;
        std::vector<std::pair<bool, std::string>> segments;
        for (auto s : split(p.key())) {
            bool param = s.size() > 2 && s.front() == '{' && s.back() == '}';
            segments.emplace_back(param, std::string(param ? s.substr(1, s.size() - 2) : s));
        }
        for (auto m : kMethods) {
            auto op = p->find(std::string(m));
            if (op == p->end() || !op->is_object()) continue;
            Route r;
            r.path = p.key();
            for (char c : m) r.method.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            r.pathItem = &*p;
            r.operation = &*op;
            r.segments = segments;
            routes_.push_back(std::move(r));
        }
    }
    // A literal segment wins over a parameter in the same place.
    std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
        return std::lexicographical_compare(a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
                                            [](const auto& x, const auto& y) { return x.first < y.first; });
    });
}

base::Result<RouteMatch> Router::FindRoute(std::string_view method, std::string_view path) const {
    auto segs = split(path);
    bool pathFound = false;
    for (const auto& r : routes_) {
        if (r.segments.size() != segs.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < segs.size() && match; ++i) {
            const auto& [param, text] = r.segments[i];
            // A parameter stands for one whole, non-empty segment.
            match = param ? !segs[i].empty() : segs[i] == text;
        }
        if (!match) continue;
        pathFound = true;
        if (!sameMethod(r.method, method)) continue;
        RouteMatch m;
        m.route = &r;
        for (std::size_t i = 0; i < segs.size(); ++i)
            if (r.segments[i].first) m.pathParams.emplace_back(r.segments[i].second, segs[i]);
        return m;
    }
    return pathFound ? ErrMethodNotAllowed() : ErrNoRoute();
}

}  // namespace api

// The operator's website (port 47810): everything the launcher's website proxy has to deal with. Its
// pages forbid framing (X-Frame-Options, CSP frame-ancestors), link root-relatively and to the
// site's own absolute address, log in with a session cookie and redirects of both kinds, and call a
// JSON API from script with credentials, which from the launcher's sandboxed frame carries the Origin
// "null" and, for the check-in, a pre-flight.
#include <iostream>
#include <map>
#include <mutex>

#include "platform/json.h"
#include "platform/shell/secret.h"
#include "platform/text.h"
#include "tools/demo_operator/modules.h"

namespace {

constexpr const char* kSessionCookie = "cl_session";

struct Session {
  std::string name;
  int checkIns = 0;
};

class Sessions {
 public:
  std::string open(const std::string& name) {
    std::string token = newSecret().value_or("");
    std::lock_guard guard(mu_);
    sessions_[token] = Session{name};
    return token;
  }
  std::optional<Session> find(const httplib::Request& req) {
    const std::string token = cookie(req);
    std::lock_guard guard(mu_);
    const auto it = sessions_.find(token);
    return it == sessions_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<Session> checkIn(const httplib::Request& req) {
    const std::string token = cookie(req);
    std::lock_guard guard(mu_);
    const auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    ++it->second.checkIns;
    return it->second;
  }
  void close(const httplib::Request& req) {
    const std::string token = cookie(req);
    std::lock_guard guard(mu_);
    sessions_.erase(token);
  }

 private:
  static std::string cookie(const httplib::Request& req) {
    const std::string header = req.get_header_value("Cookie");
    const std::string key = std::string(kSessionCookie) + "=";
    for (size_t start = 0; start < header.size();) {
      size_t end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      const std::string pair = trimSpace(std::string_view(header).substr(start, end - start));
      if (pair.starts_with(key)) return pair.substr(key.size());
      start = end + 1;
    }
    return "";
  }

  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

std::string escapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One line in the operator's output for what a visitor did, so a demo (or its test) can follow a
// sign-in made inside the launcher's frame. The password is never shown.
void note(const std::string& line) {
  static std::mutex mu;
  std::lock_guard guard(mu);
  std::cout << "demo-operator: website: " << line << std::endl;
}

// The site's own absolute address, as the proxy addresses it.
std::string selfUrl(const httplib::Request& req, const std::string& path) { return "http://" + req.get_header_value("Host") + path; }

constexpr const char* kStyle = R"css(
body { margin: 0; font-family: "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif; background: #0f1620; color: #d8e1ea; }
a { color: #7cc4ff; text-decoration: none; } a:hover { text-decoration: underline; }
header { display: flex; align-items: center; gap: 20px; padding: 10px 20px; background: linear-gradient(90deg, #1b2a3a, #243b52); }
header img { height: 36px; } header nav { display: flex; gap: 16px; flex: 1; } #who { font-size: 13px; color: #9fb3c8; }
main { padding: 16px 20px; max-width: 860px; }
.banner { width: 100%; border-radius: 8px; display: block; }
.news li { margin: 6px 0; } .news time { color: #7f93a8; margin-right: 8px; font-size: 13px; }
.card { background: #16212e; border: 1px solid #26384b; border-radius: 8px; padding: 14px 18px; margin: 14px 0; }
form label { display: block; margin: 10px 0 4px; }
input { background: #0f1620; color: #d8e1ea; border: 1px solid #35506b; border-radius: 4px; padding: 6px 8px; width: 220px; }
button { background: #2f7dd1; color: #fff; border: 0; border-radius: 4px; padding: 7px 18px; margin-top: 12px; cursor: pointer; }
.error { color: #ff8a80; } .ok { color: #9be59b; }
)css";

constexpr const char* kScript = R"js(
// Runs in the launcher's sandboxed frame: the requests carry the Origin "null" and need the proxy's grant.
async function refreshAccount() {
  const who = document.getElementById("who");
  try {
    const response = await fetch("/api/me", {credentials: "include"});
    const me = await response.json();
    who.textContent = me.loggedIn ? `欢迎，${me.name}（已签到 ${me.checkIns} 次）` : "未登录";
  } catch (e) {
    who.textContent = "账号服务暂不可用：" + e.message;
  }
}
async function checkIn() {
  const result = document.getElementById("checkin-result");
  try {
    const response = await fetch("/api/checkin", {method: "POST", credentials: "include",
        headers: {"Content-Type": "application/json"}, body: JSON.stringify({day: new Date().getDate()})});
    const data = await response.json();
    result.className = data.ok ? "ok" : "error";
    result.textContent = data.message;
    refreshAccount();
  } catch (e) {
    result.className = "error";
    result.textContent = "签到失败：" + e.message;
  }
}
refreshAccount();
)js";

struct NewsItem {
  const char* date;
  const char* title;
  const char* body;
};
constexpr NewsItem kNews[] = {
    {"2026-12-14", "新服「风云再起」今日开放", "二区新服于今日 10:00 开放，首周登录即送坐骑「踏雪」。"},
    {"2026-12-10", "冬季版本更新说明", "新增副本「寒霜古道」，调整了部分职业技能的数值，修复了已知问题。"},
    {"2026-12-01", "每日签到活动", "登录官网并签到，即可领取金币与强化石，连续签到奖励翻倍。"},
};

// A page of the site. Every page forbids being framed, as many real sites do.
void page(httplib::Response& res, const std::string& title, const std::string& body) {
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  res.set_header("Content-Security-Policy", "object-src 'none'; frame-ancestors 'self'");
  res.set_content(
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + escapeHtml(title) +
          " - 苍翎云阙</title><link rel=\"stylesheet\" href=\"/static/site.css\"></head><body>"
          "<header><a href=\"/\"><img src=\"/img/logo.svg\" alt=\"苍翎云阙\"></a><nav><a href=\"/\">首页</a>"
          "<a href=\"/news/1\">新闻</a><a href=\"/account\">我的账号</a></nav><span id=\"who\">正在读取账号…</span></header>"
          "<main>" +
          body + "</main><script src=\"/static/site.js\"></script></body></html>",
      "text/html; charset=utf-8");
}

std::string newsList() {
  std::string list = "<ul class=\"news\">";
  for (size_t i = 0; i < std::size(kNews); ++i) {
    list += fmt::format("<li><time>{}</time><a href=\"/news/{}\">{}</a></li>", kNews[i].date, i + 1, kNews[i].title);
  }
  return list + "</ul>";
}

void addRoutes(httplib::Server& server, const std::shared_ptr<Sessions>& sessions) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    page(res, "首页",
         "<img class=\"banner\" src=\"/img/banner.svg\" alt=\"冬季版本\"><div class=\"card\"><h2>最新消息</h2>" + newsList() +
             "</div><div class=\"card\"><h2>每日签到</h2><p>登录后每天可签到一次。</p>"
             "<button onclick=\"checkIn()\">立即签到</button> <span id=\"checkin-result\"></span></div>");
  });
  server.Get(R"(/news/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const size_t index = std::stoul(req.matches[1]) - 1;
    if (index >= std::size(kNews)) {
      res.status = 404;
      page(res, "未找到", "<div class=\"card\"><h2>未找到这条新闻</h2><p><a href=\"/\">返回首页</a></p></div>");
      return;
    }
    const NewsItem& item = kNews[index];
    page(res, item.title,
         fmt::format("<div class=\"card\"><h2>{}</h2><p><time>{}</time></p><p>{}</p><p><a href=\"{}\">返回首页</a></p></div>",
                     item.title, item.date, item.body, selfUrl(req, "/")));
  });
  server.Get("/login", [](const httplib::Request& req, httplib::Response& res) {
    note("login page");
    const std::string error = req.has_param("error") ? "<p class=\"error\">请输入账号和密码。</p>" : "";
    page(res, "登录",
         "<div class=\"card\"><h2>登录官网</h2>" + error +
             "<form action=\"/login\" method=\"post\"><input type=\"hidden\" name=\"next\" value=\"" +
             escapeHtml(req.get_param_value("next")) +
             "\"><label>账号</label><input name=\"user\" autocomplete=\"username\"><label>密码</label>"
             "<input name=\"password\" type=\"password\" autocomplete=\"current-password\"><br>"
             "<button type=\"submit\">登录</button></form><p>演示站点：任意账号与密码均可登录。</p></div>");
  });
  server.Post("/login", [sessions](const httplib::Request& req, httplib::Response& res) {
    const std::string user = trimSpace(req.get_param_value("user"));
    if (user.empty() || req.get_param_value("password").empty()) {
      res.set_redirect("/login?error=1", 303);  // root-relative
      return;
    }
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + sessions->open(user) + "; Path=/; HttpOnly; SameSite=Lax");
    note(user + " signed in");
    res.set_redirect("/account", 303);  // root-relative
  });
  server.Get("/account", [sessions](const httplib::Request& req, httplib::Response& res) {
    const auto session = sessions->find(req);
    if (!session) {
      res.set_redirect(selfUrl(req, "/login?next=%2Faccount"), 302);  // the site's own absolute address
      return;
    }
    note("account page for " + session->name);
    page(res, "我的账号",
         fmt::format("<div class=\"card\"><h2>{}，欢迎回来</h2><p>账号等级：36 级 · 所在区服：二区 风云再起</p>"
                     "<p>累计签到：{} 次</p><p><a href=\"/\">去签到</a> · <a href=\"/logout\">退出登录</a></p></div>",
                     escapeHtml(session->name), session->checkIns));
  });
  server.Get("/logout", [sessions](const httplib::Request& req, httplib::Response& res) {
    sessions->close(req);
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
    res.set_redirect(selfUrl(req, "/"), 302);  // the site's own absolute address
  });
  server.Get("/api/me", [sessions](const httplib::Request& req, httplib::Response& res) {
    const auto session = sessions->find(req);
    if (session) note("account data for " + session->name);
    const Json me = session ? Json{{"loggedIn", true}, {"name", session->name}, {"checkIns", session->checkIns}}
                            : Json{{"loggedIn", false}};
    res.set_content(me.dump(), "application/json; charset=utf-8");
  });
  server.Post("/api/checkin", [sessions](const httplib::Request& req, httplib::Response& res) {
    const auto session = sessions->checkIn(req);
    if (session) note("check-in by " + session->name);
    const Json result = session ? Json{{"ok", true}, {"message", fmt::format("签到成功，获得金币 ×100（第 {} 次）", session->checkIns)}}
                                : Json{{"ok", false}, {"message", "请先登录官网再签到"}};
    res.status = session ? 200 : 401;
    res.set_content(result.dump(), "application/json; charset=utf-8");
  });
  server.Get("/static/site.css", [](const httplib::Request&, httplib::Response& res) { res.set_content(kStyle, "text/css"); });
  server.Get("/static/site.js", [](const httplib::Request&, httplib::Response& res) { res.set_content(kScript, "text/javascript"); });
  server.Get("/img/logo.svg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="150" height="36"><circle cx="18" cy="18" r="15" fill="#2f7dd1"/>)svg"
        R"svg(<path d="M10 22 L18 8 L26 22 Z" fill="#e8f2ff"/><text x="40" y="25" font-size="18" fill="#e8f2ff" )svg"
        R"svg(font-family="Noto Sans CJK SC, sans-serif">苍翎云阙</text></svg>)svg",
        "image/svg+xml");
  });
  server.Get("/img/banner.svg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="820" height="180" viewBox="0 0 820 180">)svg"
        R"svg(<defs><linearGradient id="sky" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#1d3b5c"/>)svg"
        R"svg(<stop offset="1" stop-color="#5b8fc4"/></linearGradient></defs><rect width="820" height="180" fill="url(#sky)"/>)svg"
        R"svg(<path d="M0 180 L160 90 L260 140 L420 60 L560 130 L680 80 L820 150 L820 180 Z" fill="#dfeaf5" opacity="0.85"/>)svg"
        R"svg(<text x="40" y="70" font-size="36" fill="#fff" font-family="Noto Sans CJK SC, sans-serif">冬季版本 · 寒霜古道</text>)svg"
        R"svg(<text x="42" y="105" font-size="18" fill="#e0ecf8" font-family="Noto Sans CJK SC, sans-serif">新副本开放 · 每日签到领好礼</text></svg>)svg",
        "image/svg+xml");
  });
}

Result<> setUpWebsite(DemoSite& site) {
  const auto port = site.portOption("website-port", 47810);
  if (!port) return std::unexpected(port.error());
  httplib::Server& server = site.addServer("website", *port, "/");
  server.set_tcp_nodelay(true);  // no Nagle pause between a response's head and body
  addRoutes(server, std::make_shared<Sessions>());
  return {};
}

}  // namespace

const DemoModule websiteModule = {"website", setUpWebsite};

// The demo's partitions: four, with Chinese names, each writing its servers in another key form.
#include "tools/demo_operator/modules.h"

namespace {

Result<> setUpPartitions(DemoSite& site) {
  DemoVersionFile& file = site.versionFile();

  // Numbered form: a compact entry, per-field keys, and per-field keys in their other spellings.
  file.partition("s1")
      .set("name", "一区 新天地")
      .set("exe", "lztqol.exe")
      .set("args", "-zone s1")
      .set("ver", "15")
      .set("server1", "龙腾|一区|127.0.0.1|7001|101")
      .set("server2_worldname", "凤舞")
      .set("server2_ip", "127.0.0.1")
      .set("server2_port", "7002")
      .set("server_3_world", "虎啸")
      .set("zone3", "三区")
      .set("addr3", "[::1]:7003");

  // Compact entries only, with "|" and with ",".
  file.partition("s2")
      .set("name", "二区 风云再起")
      .set("exe", "lztqol.exe")
      .set("ver", "8")
      .set("server1", "青鸾|二区|127.0.0.1|7101|201")
      .set("server2", "白泽,二区,127.0.0.1,7102,202");

  // The list form: several compact entries in one key.
  file.partition("s3")
      .set("name", "三区 群雄逐鹿")
      .set("exe", "lztqol.exe")
      .set("args", "-zone s3 -fast")
      .set("ver", "3")
      .set("servers", "玄武|三区|127.0.0.1|7201|301;朱雀,三区,127.0.0.1,7202,302");

  // One server from the unnumbered keys; its zone name defaults to the partition's name.
  file.partition("s4")
      .set("name", "四区 怀旧")
      .set("exe", "lztqol.exe")
      .set("ver", "1")
      .set("worldname", "麒麟")
      .set("addr", "127.0.0.1:7301")
      .set("zoneid", "401");
  return {};
}

}  // namespace

const DemoModule partitionsModule = {"partitions", setUpPartitions};

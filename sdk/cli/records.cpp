// Records from -f files, flags and NAME arguments.

#include "records.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "files.hpp"
#include "names.hpp"

namespace vexlo {

using namespace tolvane;

namespace {

// One record for each NAME, from the record the flags give; the key flags
// that the NAME replaces must not be given.
template <typename T>
std::vector<T> named(const Flags& f, T (*record)(const Flags&), std::initializer_list<const Flag*> keyFlags) {
  if (f.Names.empty()) return {record(f)};
  auto refuse = [&](const std::string& flag) {
    Usage(fmt::format("{} and a NAME argument cannot be given together: the NAME is the whole key", flag));
  };
  if (!f.File.empty()) refuse("-f");
  for (const Flag* k : keyFlags) {
    if (k->Given()) refuse(k->Opts.front()->get_name());
  }
  const T base = record(f);
  std::vector<T> out;
  out.reserve(f.Names.size());
  for (const auto& name : f.Names) {
    T r = base;
    if (auto err = ParseKeyName(name, r.Key)) Usage(err.Message());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<App> AppRecords(const Flags& f) { return named(f, AppRecord, {&f.Org, &f.Name, &f.Version}); }

std::vector<AppInstance> InstanceRecords(const Flags& f) {
  return named(f, InstanceRecord, {&f.Org, &f.Name, &f.CloudletOrg, &f.Cloudlet});
}

std::vector<Cloudlet> CloudletRecords(const Flags& f) { return named(f, CloudletRecord, {&f.Org, &f.Name}); }

App AppRecord(const Flags& f) {
  App app = f.File.empty() ? App{} : ReadRecord<App>(f.File);
  f.Org.Apply(app.Key.Organization);
  f.Name.Apply(app.Key.Name);
  f.Version.Apply(app.Key.Version);
  f.Deployment.Apply(app.Deployment);
  f.ImageType.Apply(app.ImageType);
  f.Image.Apply(app.ImagePath);
  f.Flavor.Apply(app.DefaultFlavor.Name);
  return app;
}

void NeedAppKey(const AppKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
  Need(k.Version, "--version");
}

AppInstance InstanceRecord(const Flags& f) {
  AppInstance inst = f.File.empty() ? AppInstance{} : ReadRecord<AppInstance>(f.File);
  f.Org.Apply(inst.Key.Organization);
  f.Name.Apply(inst.Key.Name);
  f.CloudletOrg.Apply(inst.Key.CloudletKey.Organization);
  f.Cloudlet.Apply(inst.Key.CloudletKey.Name);
  f.AppOrg.Apply(inst.AppKey.Organization);
  f.AppName.Apply(inst.AppKey.Name);
  f.AppVersion.Apply(inst.AppKey.Version);
  f.Flavor.Apply(inst.Flavor.Name);
  return inst;
}

void NeedInstanceKey(const AppInstanceKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
  Need(k.CloudletKey.Organization, "--cloudlet-org");
  Need(k.CloudletKey.Name, "--cloudlet");
}

Cloudlet CloudletRecord(const Flags& f) {
  Cloudlet c = f.File.empty() ? Cloudlet{} : ReadRecord<Cloudlet>(f.File);
  f.Org.Apply(c.Key.Organization);
  f.Name.Apply(c.Key.Name);
  return c;
}

void NeedCloudletKey(const CloudletKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
}

}  // namespace vexlo

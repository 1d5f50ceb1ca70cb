// Records from -f files, flags and NAME arguments.

#include "records.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "manifests.hpp"
#include "names.hpp"

namespace vexlo {

using namespace tolvane;

namespace {

// Turns the parsed flags into the records a command acts on. The public functions go through
// named, which stamps each NAME's key on a copy of one base record, or hands over to fileRecords
// when there are no names. Both lay the flags on with the withFlags overload for the record type.
// The Need functions then check the parts of a key, each with the flag that fills it. Usage errors
// leave by exception, so no partial list is returned.
App withFlags(const Flags& f, App app) {
  f.Org.Apply(app.Key.Organization);
  f.Name.Apply(app.Key.Name);
  f.Version.Apply(app.Key.Version);
  f.Deployment.Apply(app.Deployment);
  f.ImageType.Apply(app.ImageType);
  f.Image.Apply(app.ImagePath);
  f.Flavor.Apply(app.DefaultFlavor.Name);
  return app;
}

AppInstance withFlags(const Flags& f, AppInstance inst) {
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

Cloudlet withFlags(const Flags& f, Cloudlet c) {
  f.Org.Apply(c.Key.Organization);
  f.Name.Apply(c.Key.Name);
  return c;
}

// The unnamed pointer only picks the overload, so that the fileRecords template reaches the member
// of ManifestRecord that matches T.
App& recordOf(ManifestRecord& r, App*) { return r.App; }
AppInstance& recordOf(ManifestRecord& r, AppInstance*) { return r.AppInstance; }
Cloudlet& recordOf(ManifestRecord& r, Cloudlet*) { return r.Cloudlet; }

// Each record of the -f file, or one record of the flags alone, the flags on top.
template <typename T>
std::vector<T> fileRecords(const Flags& f, ManifestKind kind) {
  if (f.File.empty()) return {withFlags(f, T{})};
  std::vector<T> out;
  for (auto& r : ReadRecords(f.File, kind))
    out.push_back(withFlags(f, std::move(recordOf(r, static_cast<T*>(nullptr)))));
  return out;
}

// One record for each NAME, from the record the flags give; the key flags
// that the NAME replaces must not be given.
template <typename T>
std::vector<T> named(const Flags& f, ManifestKind kind, std::initializer_list<const Flag*> keyFlags) {
  if (f.Names.empty()) return fileRecords<T>(f, kind);
  auto refuse = [&](const std::string& flag) {
    Usage(fmt::format("{} and a NAME argument cannot be given together: the NAME is the whole key", flag));
  };
  if (!f.File.empty()) refuse("-f");
  for (const Flag* k : keyFlags) {
    if (k->Given()) refuse(k->Opts.front()->get_name());
  }
  // The key flags are known to be absent here, so base holds just the fields that all the NAMEs
  // share.
  const T base = withFlags(f, T{});
  std::vector<T> out;
  out.reserve(f.Names.size());
  for (const auto& name : f.Names) {
    T r = base;
    // Usage throws, so one bad NAME among several stops the command before any record is returned.
    if (auto err = ParseKeyName(name, r.Key)) Usage(err.Message());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<App> AppRecords(const Flags& f) { return named<App>(f, ManifestKind::kApp, {&f.Org, &f.Name, &f.Version}); }

std::vector<AppInstance> InstanceRecords(const Flags& f) {
  // The flags for the app's key are left out of this list: they fill AppKey, which a NAME does not
  // replace, so they may go with one.
  return named<AppInstance>(f, ManifestKind::kAppInstance, {&f.Org, &f.Name, &f.CloudletOrg, &f.Cloudlet});
}

std::vector<Cloudlet> CloudletRecords(const Flags& f) {
  return named<Cloudlet>(f, ManifestKind::kCloudlet, {&f.Org, &f.Name});
}

void NeedOneRecord(std::size_t records, const Flags& f) {
  // Without a NAME, more than one record can only come from -f, since the flags alone make one.
  if (records > 1 && f.Names.empty()) {
    Usage(fmt::format("{}: holds {} records; this command takes one", f.File == "-" ? "<stdin>" : f.File, records));
  }
}

void NeedAppKey(const AppKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
  Need(k.Version, "--version");
}

void NeedInstanceKey(const AppInstanceKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
  Need(k.CloudletKey.Organization, "--cloudlet-org");
  Need(k.CloudletKey.Name, "--cloudlet");
}

void NeedCloudletKey(const CloudletKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
}

}  // namespace vexlo

// Records from -f files and flags.

#include "records.hpp"

#include "manifests.hpp"

namespace vexlo {

using namespace tolvane;

namespace {

// The -f file's records, or one empty record without -f.
std::vector<ManifestRecord> fileRecords(const Flags& f, ManifestKind kind, bool several) {
  if (f.File.empty()) return {ManifestRecord{}};
  if (several) return ReadRecords(f.File, kind);
  return {ReadOneRecord(f.File, kind)};
}

}  // namespace

std::vector<Given<App>> AppRecords(const Flags& f, bool several) {
  std::vector<Given<App>> out;
  for (auto& r : fileRecords(f, ManifestKind::kApp, several)) {
    App& app = r.App;
    f.Org.Apply(app.Key.Organization);
    f.Name.Apply(app.Key.Name);
    f.Version.Apply(app.Key.Version);
    f.Deployment.Apply(app.Deployment);
    f.ImageType.Apply(app.ImageType);
    f.Image.Apply(app.ImagePath);
    f.Flavor.Apply(app.DefaultFlavor.Name);
    out.push_back({std::move(app), std::move(r.Region)});
  }
  return out;
}

void NeedAppKey(const AppKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
  Need(k.Version, "--version");
}

std::vector<Given<AppInstance>> InstanceRecords(const Flags& f, bool several) {
  std::vector<Given<AppInstance>> out;
  for (auto& r : fileRecords(f, ManifestKind::kAppInstance, several)) {
    AppInstance& inst = r.AppInstance;
    f.Org.Apply(inst.Key.Organization);
    f.Name.Apply(inst.Key.Name);
    f.CloudletOrg.Apply(inst.Key.CloudletKey.Organization);
    f.Cloudlet.Apply(inst.Key.CloudletKey.Name);
    f.AppOrg.Apply(inst.AppKey.Organization);
    f.AppName.Apply(inst.AppKey.Name);
    f.AppVersion.Apply(inst.AppKey.Version);
    f.Flavor.Apply(inst.Flavor.Name);
    out.push_back({std::move(inst), std::move(r.Region)});
  }
  return out;
}

void NeedInstanceKey(const AppInstanceKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
  Need(k.CloudletKey.Organization, "--cloudlet-org");
  Need(k.CloudletKey.Name, "--cloudlet");
}

Cloudlet CloudletRecord(const Flags& f) {
  Cloudlet c = f.File.empty() ? Cloudlet{} : ReadOneRecord(f.File, ManifestKind::kCloudlet).Cloudlet;
  f.Org.Apply(c.Key.Organization);
  f.Name.Apply(c.Key.Name);
  return c;
}

void NeedCloudletKey(const CloudletKey& k) {
  Need(k.Organization, "--org");
  Need(k.Name, "--name");
}

}  // namespace vexlo

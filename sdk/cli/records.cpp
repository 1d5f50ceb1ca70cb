// Records from -f files and flags.

#include "records.hpp"

#include "files.hpp"

namespace vexlo {

using namespace tolvane;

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

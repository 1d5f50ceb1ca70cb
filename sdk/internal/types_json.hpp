#pragma once
// The JSON forms of the wire records: one field table per record, walked by
// both the writer and the reader. Key order is the order written.
//
// The records' "message" lives in the embedded msg base; a base member pointer
// converts to a member pointer of the record itself, which the tables use so
// every field of a table has the record as its owner.

#include "internal/json/fields.hpp"
#include "internal/json/padded_view.hpp"
#include "internal/json/reader.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/types.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace tolvane::internal {

// The part of the login answer the login provider uses (auth.cpp); other
// members are ignored.
struct LoginAnswer {
  std::string Token;
  bool operator==(const LoginAnswer&) const = default;
};

}  // namespace tolvane::internal

namespace tolvane::internal::json {

template <>
struct Fields<Flavor> {
  static constexpr auto value = std::make_tuple(Field("name", &Flavor::Name));
};

template <>
struct Fields<AppKey> {
  static constexpr auto value = std::make_tuple(Field("organization", &AppKey::Organization),
                                                Field("name", &AppKey::Name, kOmitEmpty),
                                                Field("version", &AppKey::Version, kOmitEmpty));
};

template <>
struct Fields<CloudletKey> {
  static constexpr auto value =
      std::make_tuple(Field("organization", &CloudletKey::Organization), Field("name", &CloudletKey::Name));
};

template <>
struct Fields<AppInstanceKey> {
  static constexpr auto value =
      std::make_tuple(Field("organization", &AppInstanceKey::Organization), Field("name", &AppInstanceKey::Name),
                      Field("cloudlet_key", &AppInstanceKey::CloudletKey));
};

template <>
struct Fields<SecurityRule> {
  static constexpr auto value = std::make_tuple(
      Field("port_range_max", &SecurityRule::PortRangeMax), Field("port_range_min", &SecurityRule::PortRangeMin),
      Field("protocol", &SecurityRule::Protocol), Field("remote_cidr", &SecurityRule::RemoteCIDR));
};

template <>
struct Fields<ServerlessConfig> {
  static constexpr auto value = std::make_tuple(Field("min_replicas", &ServerlessConfig::MinReplicas, kOmitEmpty),
                                                Field("ram", &ServerlessConfig::RAM, kOmitEmpty),
                                                Field("vcpus", &ServerlessConfig::VCPUs, kOmitEmpty));
};

template <>
struct Fields<CloudletLoc> {
  static constexpr auto value =
      std::make_tuple(Field("latitude", &CloudletLoc::Latitude), Field("longitude", &CloudletLoc::Longitude));
};

template <>
struct Fields<Location> {
  static constexpr auto value =
      std::make_tuple(Field("latitude", &Location::Latitude), Field("longitude", &Location::Longitude));
};

// The leave-out-when-empty mark on the record-valued fields below ("defaultFlavor",
// "serverless_config", "app_key", "cloudlet_loc", "flavor") is omitted: it has no
// effect on a record, which is always written.

template <>
struct Fields<App> {
  static constexpr auto value = std::make_tuple(
      Field<App, std::string>("message", &App::Message, kOmitEmpty), Field("key", &App::Key),
      Field("deployment", &App::Deployment, kOmitEmpty), Field("image_type", &App::ImageType, kOmitEmpty),
      Field("image_path", &App::ImagePath, kOmitEmpty), Field("access_ports", &App::AccessPorts, kOmitEmpty),
      Field("allow_serverless", &App::AllowServerless, kOmitEmpty), Field("defaultFlavor", &App::DefaultFlavor),
      Field("serverless_config", &App::ServerlessConfig),
      Field("deployment_generator", &App::DeploymentGenerator, kOmitEmpty),
      Field("deployment_manifest", &App::DeploymentManifest, kOmitEmpty),
      Field("required_outbound_connections", &App::RequiredOutboundConnections),
      Field("global_id", &App::GlobalID, kOmitEmpty), Field("created_at", &App::CreatedAt, kOmitEmpty),
      Field("updated_at", &App::UpdatedAt, kOmitEmpty));
};

template <>
struct Fields<AppInstance> {
  static constexpr auto value = std::make_tuple(
      Field<AppInstance, std::string>("message", &AppInstance::Message, kOmitEmpty), Field("key", &AppInstance::Key),
      Field("app_key", &AppInstance::AppKey), Field("cloudlet_loc", &AppInstance::CloudletLoc),
      Field("flavor", &AppInstance::Flavor), Field("state", &AppInstance::State, kOmitEmpty),
      Field("ingress_url", &AppInstance::IngressURL, kOmitEmpty),
      Field("unique_id", &AppInstance::UniqueID, kOmitEmpty), Field("created_at", &AppInstance::CreatedAt, kOmitEmpty),
      Field("updated_at", &AppInstance::UpdatedAt, kOmitEmpty));
};

template <>
struct Fields<Cloudlet> {
  static constexpr auto value = std::make_tuple(
      Field<Cloudlet, std::string>("message", &Cloudlet::Message, kOmitEmpty), Field("key", &Cloudlet::Key),
      Field("location", &Cloudlet::Location), Field("ip_support", &Cloudlet::IpSupport, kOmitEmpty),
      Field("num_dynamic_ips", &Cloudlet::NumDynamicIps, kOmitEmpty), Field("state", &Cloudlet::State, kOmitEmpty),
      Field("flavor", &Cloudlet::Flavor), Field("physical_name", &Cloudlet::PhysicalName, kOmitEmpty),
      Field("region", &Cloudlet::Region, kOmitEmpty), Field("notify_srv_addr", &Cloudlet::NotifySrvAddr, kOmitEmpty));
};

template <>
struct Fields<NewAppInput> {
  static constexpr auto value =
      std::make_tuple(Field("region", &NewAppInput::Region), Field("app", &NewAppInput::App));
};

template <>
struct Fields<AppFilter> {
  static constexpr auto value = std::make_tuple(Field("app", &AppFilter::App), Field("region", &AppFilter::Region));
};

template <>
struct Fields<DeleteAppInput::AppRef> {
  static constexpr auto value = std::make_tuple(Field("key", &DeleteAppInput::AppRef::Key));
};

template <>
struct Fields<DeleteAppInput> {
  static constexpr auto value =
      std::make_tuple(Field("region", &DeleteAppInput::Region), Field("app", &DeleteAppInput::App));
};

template <>
struct Fields<NewAppInstanceInput> {
  static constexpr auto value =
      std::make_tuple(Field("region", &NewAppInstanceInput::Region), Field("appinst", &NewAppInstanceInput::AppInst));
};

template <>
struct Fields<AppInstanceFilter> {
  static constexpr auto value = std::make_tuple(Field("appinst", &AppInstanceFilter::AppInstance),
                                                Field("region", &AppInstanceFilter::Region));
};

template <>
struct Fields<DeleteAppInstanceInput::AppInstRef> {
  static constexpr auto value = std::make_tuple(Field("key", &DeleteAppInstanceInput::AppInstRef::Key));
};

template <>
struct Fields<DeleteAppInstanceInput> {
  static constexpr auto value = std::make_tuple(Field("region", &DeleteAppInstanceInput::Region),
                                                Field("appinst", &DeleteAppInstanceInput::AppInst));
};

template <>
struct Fields<CloudletFilter> {
  static constexpr auto value =
      std::make_tuple(Field("cloudlet", &CloudletFilter::Cloudlet), Field("region", &CloudletFilter::Region));
};

template <>
struct Fields<CloudletManifest> {
  static constexpr auto value = std::make_tuple(Field("manifest", &CloudletManifest::Manifest),
                                                Field("last_modified", &CloudletManifest::LastModified));
};

template <>
struct Fields<CloudletResourceUsage> {
  static constexpr auto value = std::make_tuple(Field("cloudlet_key", &CloudletResourceUsage::CloudletKey),
                                                Field("region", &CloudletResourceUsage::Region),
                                                Field("usage", &CloudletResourceUsage::Usage));
};

template <>
struct Fields<ResultResponse::Detail> {
  static constexpr auto value = std::make_tuple(Field("message", &ResultResponse::Detail::Message),
                                                Field("code", &ResultResponse::Detail::Code));
};

template <>
struct Fields<ResultResponse> {
  static constexpr auto value = std::make_tuple(Field("result", &ResultResponse::Result));
};

// The envelope's "result" belongs to the envelope object itself.
template <typename T>
struct Fields<Response<T>> {
  static constexpr auto value =
      std::make_tuple(Field<Response<T>, ResultResponse::Detail>("result", &Response<T>::Result),
                      Field("data", &Response<T>::Data));
};

// The APIError's text is this object; Body is never written.
template <>
struct Fields<APIError> {
  static constexpr auto value =
      std::make_tuple(Field("status_code", &APIError::StatusCode), Field("code", &APIError::Code, kOmitEmpty),
                      Field("messages", &APIError::Messages, kOmitEmpty));
};

template <>
struct Fields<LoginAnswer> {
  static constexpr auto value = std::make_tuple(Field("token", &LoginAnswer::Token));
};

// The wire types that units outside the kernel units (the Client, the
// fuzz targets) decode whole, X(T) for each: Unmarshal of each is an entry
// point on the CPU's kernel (decode_wire.cpp, called through
// decode_dispatch.cpp), declared here for every caller. The kernel units
// themselves call json::detail::unmarshal, their own build.
#define TOLVANE_WIRE_DECODED(X)                                                                      \
  X(App) X(AppInstance) X(Cloudlet) X(CloudletManifest) X(CloudletResourceUsage) X(APIError) X(LoginAnswer) \
  X(NewAppInput) X(NewAppInstanceInput) X(Response<App>) X(std::vector<AppInstance>)

#define TOLVANE_WIRE_ENTRY_(T) \
  template <>                  \
  [[nodiscard]] Error Unmarshal<T>(PaddedView json, T & out, RecordBudget & budget);
TOLVANE_WIRE_DECODED(TOLVANE_WIRE_ENTRY_)
#undef TOLVANE_WIRE_ENTRY_

}  // namespace tolvane::internal::json

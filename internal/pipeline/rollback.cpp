/*
 * Rolls an app back to an earlier image chosen by a prefix of its tag among the images the local
 * docker holds, then deploys it through the same preparation and target that a pipeline run uses.
 * resolveTag lists the tags of the app's image repository and accepts a prefix only when it
 * matches exactly one tag. Rollback prepares the deploy without a step context. For an app placed
 * off the control node, it runs the registry copy of the image, and it pushes that copy again when
 * the image is also local. Progress and the final address go to w.
 */
#include "internal/pipeline/rollback.h"

#include <ostream>
#include <vector>

#include "internal/apps/placement.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/deploy/names.h"
#include "internal/deploy/registry.h"
#include "internal/pipeline/settings.h"

namespace stavelin::pipeline {

// Tags are read one per line; empty lines and "latest" are skipped. A prefix of "1111" against the
// tags 111111111111 and latest gives one match. An empty prefix matches every tag, so it is
// ambiguous as soon as two tags exist.
base::Result<std::string> resolveTag(const std::string& app, const std::string& prefix) {
  auto out = base::Run(
      base::Command{.argv = {"docker", "images", deploy::ImageRepo(app), "--format", "{{.Tag}}"}});
  if (!out.ok()) return std::unexpected(*out.error);
  std::vector<std::string> matches;
  for (const auto& raw : base::Split(out.out, "\n")) {
    std::string tag(base::TrimSpace(raw));
    if (tag.empty() || tag == "latest") continue;
    if (tag.starts_with(prefix)) matches.push_back(tag);
  }
  if (matches.size() == 1) return matches[0];
  if (matches.size() > 1) {
    return base::Failf("ambiguous sha prefix {}: [{}]", base::Quote(prefix),
                       base::Join(matches, " "));
  }
  return base::Failf("no image for {} matching {}", app, base::Quote(prefix));
}

base::Result<> Rollback(const std::string& data_dir, const std::string& app,
                        const std::string& prefix, std::ostream& w) {
  // The same rollback with the default deploy options.
  return Rollback(data_dir, app, prefix, w, deploy::DeployOptions{});
}

base::Result<> Rollback(const std::string& data_dir, const std::string& app,
                        const std::string& prefix, std::ostream& w,
                        const deploy::DeployOptions& opts) {
  auto tag = resolveTag(app, prefix);
  if (!tag) return std::unexpected(tag.error());
  const std::string image = deploy::ImageRepo(app) + ":" + *tag;
  auto in = prepareDeploy(data_dir, app, image, StepContext::kNone);
  if (!in) return std::unexpected(std::move(in.error()));
  const state::Config& cfg = in->cfg;

  std::string run_image = image;
  // A node other than the control node pulls the image from the registry, so it runs the
  // registry's name for the same tag.
  if (!apps::IsControlNode(in->settings.Node)) {
    run_image = deploy::RegistryImageRepo(cfg.RegistryAddr, app) + ":" + *tag;
    // Without the image here the node must still find it in the registry, so nothing is pushed.
    if (base::Run(base::Command{.argv = {"docker", "image", "inspect", image}}).ok()) {
      auto abs = base::AbsPath(data_dir);
      if (!abs) return std::unexpected(abs.error());
      // The registry must be running before the push, and the node logs in to it only after the
      // push, so that the image is there when the node pulls it.
      if (auto r = deploy::EnsureRegistry(*abs, cfg.RegistryAddr); !r) return r;
      auto pushed = deploy::PushImage(data_dir, cfg.RegistryAddr, image, w);
      if (!pushed) return base::WrapFail(pushed.error(), "re-pushing rollback image");
      if (auto r = deploy::LoginNode(in->target, data_dir, cfg.RegistryAddr); !r) return r;
    }
  }
  w << "rolling back " << app << " to " << image << "\n";
  // The deploy gives the address on which the app now answers, which the closing line reports.
  auto address = in->target.Deploy(w, deploySpec(app, run_image, *in), opts);
  if (!address) return std::unexpected(address.error());
  w << "rolled back " << app << " to " << image << " \u2014 live on http://" << *address << "\n";
  w.flush();
  return base::Ok();
}

}  // namespace stavelin::pipeline

#!/usr/bin/env python3
"""The Kubernetes manifests of packaging/k8s: each document valid for the
Kubernetes API (kubernetes-validate, strict: no unknown field), and the
pieces fitting together: the probes on the service's own health routes
and port, the Service and the disruption budget selecting the
Deployment's pods, the ConfigMap and Secret the pods read existing with
the keys they read, and a grace period longer than the drain window.

usage: k8s_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

import yaml


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def validate(paths):
    run = subprocess.run(["kubernetes-validate", "--strict", "--quiet", *paths],
                         capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def main():
    src = sys.argv[1]
    k8s = os.path.join(src, "packaging", "k8s")
    paths = sorted(os.path.join(k8s, f) for f in os.listdir(k8s) if f.endswith(".yaml"))
    if not paths:
        fail("no manifests in " + k8s)
    rc, out = validate(paths)
    if rc != 0:
        fail("kubernetes-validate refused the manifests:\n" + out)

    docs = []
    for p in paths:
        with open(p, encoding="utf-8") as f:
            docs += [d for d in yaml.safe_load_all(f) if d]
    by_kind = {}
    for d in docs:
        by_kind.setdefault(d["kind"], {})[d["metadata"]["name"]] = d

    # The validator is live: the same Deployment with a misspelt probe
    # field is refused.
    broken = yaml.safe_load(yaml.safe_dump(by_kind["Deployment"]["tolva"]))
    probe = broken["spec"]["template"]["spec"]["containers"][0]["readinessProbe"]["httpGet"]
    probe["pth"] = probe.pop("path")
    with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False) as f:
        yaml.safe_dump(broken, f)
    try:
        rc, _ = validate([f.name])
    finally:
        os.unlink(f.name)
    if rc == 0:
        fail("kubernetes-validate took a Deployment with an unknown field")

    for kind in ("Deployment", "Service", "ConfigMap", "Secret", "PodDisruptionBudget"):
        if "tolva" not in by_kind.get(kind, {}) and not (
                kind in ("ConfigMap", "Secret") and by_kind.get(kind)):
            fail("no %s for tolva" % kind)

    dep = by_kind["Deployment"]["tolva"]
    pod = dep["spec"]["template"]
    labels = pod["metadata"]["labels"]
    if dep["spec"]["selector"]["matchLabels"].items() - labels.items():
        fail("the Deployment's selector does not select its own pods")
    if dep["spec"]["replicas"] < 2:
        fail("fewer than two instances")
    app = pod["spec"]["containers"][0]
    ports = {p["name"]: p["containerPort"] for p in app["ports"]}

    secret = by_kind["Secret"]["tolva-conf"]
    conf = yaml.safe_load(secret["stringData"]["app.yaml"])
    if ports.get("http") != conf["Port"]:
        fail("container port %s is not the configured Port %s" % (ports.get("http"), conf["Port"]))
    for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
        got = app.get(probe, {}).get("httpGet", {})
        if got.get("path") != path or got.get("port") not in ("http", conf["Port"]):
            fail("%s is not GET %s on the service's port: %r" % (probe, path, got))
    # Unset or 0, the bus never reconnects after a loss: every shipped
    # configuration asks for reconnection without limit.
    with open(os.path.join(src, "app.example.yaml"), encoding="utf-8") as f:
        example = yaml.safe_load(f)
    for name, c in (("the Secret's app.yaml", conf), ("app.example.yaml", example)):
        if (c.get("Nats") or {}).get("MaxReconnect") != -1:
            fail("%s does not set Nats.MaxReconnect: -1" % name)
    grace = pod["spec"].get("terminationGracePeriodSeconds", 30)
    if grace <= conf.get("ShutdownDrainSeconds", 1):
        fail("the grace period (%ss) does not cover the drain window" % grace)

    # The shipped deployment's signatures attest the numbers: completion
    # waits for the sign-offs and a change of what was signed clears them.
    sign_off = conf.get("SignOff") or {}
    if not (isinstance(sign_off.get("Required"), int) and sign_off["Required"] >= 1
            and sign_off.get("ClearOnChange") is True):
        fail("the configuration does not turn SignOff.Required and SignOff.ClearOnChange on: %r"
             % sign_off)
    # No gateway stands in front of these pods: every route needs a token.
    if conf.get("JwtAllRoutes") is not True:
        fail("the shipped app.yaml leaves routes open without a gateway (JwtAllRoutes is not true)")
    # Both store settings reach the pods, so start-up asks no configuration
    # service for them.
    given = {e["name"] for e in app.get("env", [])}
    for ref in app.get("envFrom", []):
        if "configMapRef" in ref:
            given |= set(by_kind["ConfigMap"][ref["configMapRef"]["name"]]["data"])
    for name in ("MONGO", "REDIS"):
        if name not in given:
            fail("the pods are not given %s: start-up would ask a configuration service" % name)

    for ref in app.get("envFrom", []):
        if "configMapRef" in ref and ref["configMapRef"]["name"] not in by_kind["ConfigMap"]:
            fail("the pods read a ConfigMap that is not here: " + ref["configMapRef"]["name"])
    for env in app.get("env", []):
        ref = env.get("valueFrom", {}).get("secretKeyRef")
        if ref and ref["key"] not in by_kind["Secret"][ref["name"]]["stringData"]:
            fail("the pods read a Secret key that is not there: " + ref["key"])
    for vol in pod["spec"].get("volumes", []):
        if "secret" in vol:
            s = by_kind["Secret"][vol["secret"]["secretName"]]["stringData"]
            for item in vol["secret"].get("items", []):
                if item["key"] not in s:
                    fail("the conf volume names a missing key: " + item["key"])
    mounts = {m["mountPath"] for m in app.get("volumeMounts", [])}
    conf_arg = app["args"][app["args"].index("-conf") + 1]
    if os.path.dirname(conf_arg) not in mounts:
        fail("the configuration file %s is on no mounted volume" % conf_arg)

    svc = by_kind["Service"]["tolva"]
    if svc["spec"]["selector"].items() - labels.items():
        fail("the Service selects no pod of the Deployment")
    if not any(p["targetPort"] in ("http", conf["Port"]) for p in svc["spec"]["ports"]):
        fail("the Service does not send to the service's port")
    pdb = by_kind["PodDisruptionBudget"]["tolva"]
    if pdb["spec"]["selector"]["matchLabels"].items() - labels.items():
        fail("the disruption budget covers no pod of the Deployment")

    # The migrations run before the instance, from the same image, on the
    # store the instance uses, and the shop's time zone is one tzdata knows.
    inits = pod["spec"].get("initContainers", [])
    migrate = next((c for c in inits if c.get("command") == ["/usr/bin/tolva-migrate"]), None)
    if migrate is None:
        fail("no init container runs tolva-migrate")
    if migrate["image"] != app["image"]:
        fail("the migrations run from %s, the service from %s" % (migrate["image"], app["image"]))
    env = {e["name"]: e for e in migrate.get("env", [])}
    names = list(env)
    if "MONGO_MIGRATIONS" not in env or "MONGO" not in env or \
            names.index("MONGO") > names.index("MONGO_MIGRATIONS"):
        fail("the init container's MONGO_MIGRATIONS does not follow MONGO: %r" % names)
    if env["MONGO_MIGRATIONS"]["value"] != "/usr/share/tolva/migrations==$(MONGO)":
        fail("MONGO_MIGRATIONS is %r" % env["MONGO_MIGRATIONS"]["value"])
    if env["MONGO"].get("valueFrom") != next(e for e in app["env"] if e["name"] == "MONGO")["valueFrom"]:
        fail("the init container migrates another store than the service's")
    tz = next(iter(by_kind["ConfigMap"].values()))["data"].get("TZ")
    if not tz or not os.path.isfile(os.path.join("/usr/share/zoneinfo", tz)):
        fail("the ConfigMap's TZ %r is no time zone of tzdata" % tz)

    print("k8s manifests: %d documents valid and consistent" % len(docs))


if __name__ == "__main__":
    main()

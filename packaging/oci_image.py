#!/usr/bin/env python3
"""Writes an OCI image layout from layer tarballs, as `podman build` would
leave one: the gzipped layers, the image configuration and the manifest as
blobs named by their SHA-256, and index.json naming the manifest by its tag.

  oci_image.py OUT TAG CONFIG.json LAYER.tar.gz...

CONFIG.json is the image's run settings (User, Env, Entrypoint, Cmd,
WorkingDir, ExposedPorts); each layer is a gzipped tarball whose
uncompressed digest goes into the configuration's diff_ids. OUT is made
anew. `skopeo copy oci:OUT:TAG docker://REGISTRY/NAME:TAG` pushes it.
"""
import gzip
import hashlib
import json
import os
import shutil
import sys


def sha256_file(path, opener=open):
    h = hashlib.sha256()
    with opener(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def put_blob(out, data):
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(out, "blobs", "sha256", digest), "wb") as f:
        f.write(data)
    return "sha256:" + digest, len(data)


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    out, tag, config_path, layers = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, "blobs", "sha256"))
    with open(config_path, encoding="utf-8") as f:
        run = json.load(f)

    layer_descs, diff_ids = [], []
    for layer in layers:
        digest = sha256_file(layer)
        shutil.copyfile(layer, os.path.join(out, "blobs", "sha256", digest))
        layer_descs.append({
            "mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
            "digest": "sha256:" + digest,
            "size": os.path.getsize(layer),
        })
        diff_ids.append("sha256:" + sha256_file(layer, gzip.open))

    config = {
        "architecture": "amd64",
        "os": "linux",
        "config": run,
        "rootfs": {"type": "layers", "diff_ids": diff_ids},
        "history": [{"created_by": "scripts/image: " + os.path.basename(l)} for l in layers],
    }
    config_digest, config_size = put_blob(out, json.dumps(config, sort_keys=True).encode())
    manifest = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {
            "mediaType": "application/vnd.oci.image.config.v1+json",
            "digest": config_digest,
            "size": config_size,
        },
        "layers": layer_descs,
    }
    manifest_digest, manifest_size = put_blob(out, json.dumps(manifest, sort_keys=True).encode())
    index = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [{
            "mediaType": "application/vnd.oci.image.manifest.v1+json",
            "digest": manifest_digest,
            "size": manifest_size,
            "annotations": {"org.opencontainers.image.ref.name": tag},
        }],
    }
    with open(os.path.join(out, "index.json"), "w", encoding="utf-8") as f:
        json.dump(index, f, sort_keys=True)
    with open(os.path.join(out, "oci-layout"), "w", encoding="utf-8") as f:
        json.dump({"imageLayoutVersion": "1.0.0"}, f)


if __name__ == "__main__":
    main()

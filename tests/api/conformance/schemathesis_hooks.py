"""Schemathesis hooks of the suite's conformance run.

Records, for every operation the tester calls, whether any answer was a
success: HTTP 2xx and, for an envelope, errorNo 200 (a download's file is
a success too). The record goes to the file TOLVA_REACH_FILE as JSON
{"<METHOD> <path>": true|false}, rewritten whenever it changes, so the
test can name the operations that never succeeded.

With TOLVA_FIXTURES (a JSON object the test writes after making records
through the API) each operation also gets example cases built from those
records: an existing id in the path or query, an update body naming a
stored record, a bill create naming a stored pack, plan and category.
"""
import json
import os
import uuid

import schemathesis

_reach = {}


def _save():
    path = os.environ.get("TOLVA_REACH_FILE")
    if not path:
        return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(_reach, f, sort_keys=True)
    os.replace(tmp, path)


def _succeeded(response):
    if not 200 <= response.status_code < 300:
        return False
    content_type = ""
    for name, values in response.headers.items():
        if name.lower() == "content-type":
            content_type = values[0] if isinstance(values, list) else values
    if "application/json" not in content_type.lower():
        return True
    try:
        body = json.loads(response.content)
    except ValueError:
        return False
    if isinstance(body, dict) and "errorNo" in body:
        return body["errorNo"] == 200
    return True


@schemathesis.hook
def after_call(context, case, response):
    _remember(case, response)
    label = case.operation.label
    before = _reach.get(label)
    now = bool(before) or _succeeded(response)
    if before is None or now != before:
        _reach[label] = now
        _save()


# Records the run made: the id each group's create answered last, and the
# bodies of the categories made with a letter code, so that later cases
# can name what is stored (the detail, update, delete and review of a
# record that exists; a bill of a stored pack, plan and category).
_made = {}
_categories = []


def _group(path):
    """"/tolva/bill/purchase/detail/{id}" -> "/tolva/bill/purchase"."""
    for verb in ("/create", "/detail/", "/update", "/delete/", "/review/", "/download",
                 "/history"):
        at = path.find(verb)
        if at > 0:
            return path[:at]
    return None


def _remember(case, response):
    path = case.operation.path
    if not (path.endswith("/create") or path.endswith("/upload/image")) or not _succeeded(response):
        return
    try:
        result = json.loads(response.content)["result"]
    except (ValueError, KeyError, TypeError):
        return
    if path.endswith("/signature/upload/image") and isinstance(result, dict):
        stored = str(result.get("path", ""))
        if stored.startswith("signature/"):
            _made["/tessary/public"] = stored[len("signature/"):]
        return
    if path.startswith("/tolva/bill/"):
        # Only a bill with items is printed.
        kind = path.split("/")[3]
        if not (isinstance(case.body, dict) and case.body.get(_items[kind])):
            return
    if isinstance(result, str) and len(result) == 24:
        _made[_group(path)] = result
        if path.endswith("/cates/create") and isinstance(case.body, dict):
            if case.body.get("name") and case.body.get("letterName"):
                _categories.append(case.body["name"])


_every = {}

# The items member of each kind of bill: a bill without items is not
# printed.
_items = {"purchase": "paper", "produce": "produces", "product": "products"}


def _fresh_key(case):
    """A create's Idempotency-Key of its own: the tester draws keys from a
    small space, and a key met again with another body is refused."""
    if not isinstance(case.headers, dict):
        return
    for name in list(case.headers):
        if name.lower() == "idempotency-key":
            case.headers[name] = str(uuid.uuid4())


@schemathesis.hook
def map_case(context, case):
    """Every second case of an operation names what the run has stored."""
    path = case.operation.path
    label = case.operation.label
    _every[label] = _every.get(label, 0) + 1
    if _every[label] % 2:
        return case
    _fresh_key(case)
    if path == "/tessary/public/{name}" and _made.get("/tessary/public"):
        case.path_parameters["name"] = _made["/tessary/public"]
        return case
    if path.startswith("/tolva/report/") and path.endswith("/download"):
        # Every completed bill: the generated filter would mostly match none.
        if isinstance(case.query, dict):
            case.query.pop("query", None)
        return case
    group = _group(path)
    # Deletes keep their generated ids: the tester runs an operation's
    # delete before its detail and update, which name the stored record.
    if group is None or "/delete/" in path:
        return case
    stored = _made.get(group)
    if stored and isinstance(case.path_parameters, dict) and "id" in case.path_parameters:
        case.path_parameters["id"] = stored
    if stored and isinstance(case.query, dict) and "id" in case.query:
        case.query["id"] = stored
        case.query.pop("isPdf", None)  # no conversion server in this run
    if isinstance(case.body, dict):
        if stored and path.endswith("/update"):
            case.body["_id"] = stored
        if path.startswith("/tolva/bill/") and (path.endswith("/create") or
                                                 path.endswith("/update")):
            if _made.get("/tolva/pack"):
                case.body["packId"] = _made["/tolva/pack"]
            if _made.get("/tolva/plan"):
                case.body["planId"] = _made["/tolva/plan"]
            if _categories:
                case.body["type"] = _categories[-1]
            kind = path.split("/")[3]
            if path.endswith("/create") and not case.body.get(_items[kind]):
                case.body[_items[kind]] = [{"name": "schemathesis"}]
            if path.endswith("/update") and _every[label] % 4 == 0:
                case.body["status"] = "complete"
    return case


"""The scenario file: a door bell's run described as steps on the world's clock.

A scenario is one JSON object:

    {
      "image": "doorbell",          doorbell (the gateway) or doorbell-test (the inspector)
      "time_scale": 0.01,           the world's time scale: a world second lasts this long
      "skip_idle": false,           jump the clock to the next step while the device rests
      "steps": [ STEP, ... ]
    }

Every step has one action and either "at" (world seconds from the start) or "after"
(a console text; the step runs once a console line holding it appears after the step
before, waiting at most "within" world seconds, default 600; in a console expectation
"within" is the expectation's own bound and "after" waits 600). Steps run in file order;
an "at" earlier than the step before it is an error. The actions:

    {"press": "S2"}                              a press of S2 or S3
    {"ap": "BN", "state": "down"}                an access point goes away (up: back)
    {"ntp": "silent"}                            NTP mode; "retired" takes its name away
    {"gateway": "sms-500"}                       the gateway's mode ("bytes" for token-huge,
                                                 "seconds" for sms-429 and sms-503)
    {"name": "sms.example.com", "state": "absent"}   a host name missing (present: back)
    {"device": "reset"}                          the device restarts ("power-cut": cut)
    {"expect": "console", "text": T, "within": S}   a console line holding T appears after
                                                 the step before, within S world seconds
    {"expect": "sms", "count": N, "by": T}        the gateway holds N messages from this
                                                 run by world second T (more: a failure)
    {"expect": "nothing-sent", "until": T}        no new message from here to second T

load() checks everything before anything starts and raises ScenarioError naming the
step and the field.
"""

import json
import math

BUTTONS = ("S2", "S3")
AP_STATES = ("up", "down")
NAME_STATES = ("absent", "present")
NTP_MODES = ("normal", "silent", "wrong-mode", "kiss-o-death", "kod", "leap3", "wrong-origin", "wrong-port",
             "short", "retired")
# The gateway's modes; sms-429 and sms-503 (with an optional Retry-After in seconds) are
# passed on to worlds that have them.
GATEWAY_MODES = ("normal", "refuse", "token-401", "token-500", "token-malformed", "token-oversized", "token-cut",
                 "token-huge", "token-year", "token-slash", "token-quote", "token-control", "token-type-escape",
                 "token-close", "token-drip", "sms-reset", "sms-400", "sms-401", "sms-500", "sms-silent",
                 "tls-other-ca", "tls-wrong-name", "tls-no-common-suite", "sms-429", "sms-503")
DEVICE_ACTIONS = ("reset", "power-cut")
EXPECTS = ("console", "sms", "nothing-sent")
ACTIONS = ("press", "ap", "ntp", "gateway", "name", "device", "expect")
IMAGES = ("doorbell", "doorbell-test")
DEFAULT_WITHIN = 600.0
MAX_STEPS = 100000
MAX_TEXT = 200


class ScenarioError(Exception):
    pass


class Step:
    def __init__(self, index, action, value, fields, at, after, within):
        self.index = index      # 1-based, as the error messages and the report count
        self.action = action    # one of ACTIONS
        self.value = value      # the action's own value ("S2", "down", ...)
        self.fields = fields    # the step's other fields
        self.at = at            # world seconds, or None
        self.after = after      # console text, or None
        self.within = within    # bound of "after", world seconds

    def describe(self):
        extra = " ".join(f"{k}={self.fields[k]}" for k in sorted(self.fields))
        return f"{self.action} {self.value}" + (f" {extra}" if extra else "")


class Scenario:
    def __init__(self, image, time_scale, skip_idle, steps):
        self.image = image
        self.time_scale = time_scale
        self.skip_idle = skip_idle
        self.steps = steps


def _number(where, field, v, minimum=0.0, integer=False):
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise ScenarioError(f"{where}: field '{field}': expected a number, got {json.dumps(v)}")
    if integer and not float(v).is_integer():
        raise ScenarioError(f"{where}: field '{field}': expected a whole number, got {v}")
    if v < minimum:
        raise ScenarioError(f"{where}: field '{field}': must be at least {minimum:g}, got {v}")
    return int(v) if integer else float(v)


def _text(where, field, v):
    if not isinstance(v, str) or not v:
        raise ScenarioError(f"{where}: field '{field}': expected a non-empty string, got {json.dumps(v)}")
    if len(v) > MAX_TEXT or any(ord(c) < 0x20 or ord(c) == 0x7F for c in v):
        raise ScenarioError(f"{where}: field '{field}': at most {MAX_TEXT} characters, no control characters")
    return v


def _one_of(where, field, v, allowed):
    if v not in allowed:
        raise ScenarioError(f"{where}: field '{field}': {json.dumps(v)} is not one of {', '.join(allowed)}")
    return v


def _step(index, raw, previous_at):
    where = f"step {index}"
    if not isinstance(raw, dict):
        raise ScenarioError(f"{where}: expected an object, got {json.dumps(raw)}")
    actions = [a for a in ACTIONS if a in raw]
    if len(actions) != 1:
        raise ScenarioError(f"{where}: needs exactly one action of {', '.join(ACTIONS)}"
                            + (f" (has {', '.join(actions)})" if actions else ""))
    action = actions[0]
    where = f"step {index} ({action})"
    allowed = {action, "at", "after", "within"}
    fields = {}

    def take(field, check, required=True, default=None):
        if field not in raw:
            if required:
                raise ScenarioError(f"{where}: field '{field}' is missing")
            return default
        allowed.add(field)
        fields[field] = check(where, field, raw[field])
        return fields[field]

    v = raw[action]
    if action == "press":
        value = _one_of(where, action, v, BUTTONS)
    elif action == "ap":
        value = _text(where, action, v)
        take("state", lambda w, f, x: _one_of(w, f, x, AP_STATES))
    elif action == "ntp":
        value = _one_of(where, action, v, NTP_MODES)
    elif action == "gateway":
        value = _one_of(where, action, v, GATEWAY_MODES)
        if value == "token-huge":
            take("bytes", lambda w, f, x: _number(w, f, x, 1, True), required=False)
        if value in ("sms-429", "sms-503"):
            take("seconds", lambda w, f, x: _number(w, f, x, 0, True), required=False)
    elif action == "name":
        value = _text(where, action, v)
        take("state", lambda w, f, x: _one_of(w, f, x, NAME_STATES))
    elif action == "device":
        value = _one_of(where, action, v, DEVICE_ACTIONS)
    else:
        value = _one_of(where, action, v, EXPECTS)
        if value == "console":
            take("text", _text)
            take("within", lambda w, f, x: _number(w, f, x, 0.001))
        elif value == "sms":
            take("count", lambda w, f, x: _number(w, f, x, 0, True))
            take("by", _number)
        else:
            take("until", _number)
    unknown = sorted(set(raw) - allowed)
    if unknown:
        raise ScenarioError(f"{where}: unknown field '{unknown[0]}'")
    if ("at" in raw) == ("after" in raw):
        raise ScenarioError(f"{where}: needs either 'at' or 'after'")
    at = after = None
    within = DEFAULT_WITHIN
    if "at" in raw:
        at = _number(where, "at", raw["at"])
        if at < previous_at:
            raise ScenarioError(f"{where}: field 'at': {at:g} is before the step before ({previous_at:g})")
        if "within" in raw and not (action == "expect" and value == "console"):
            raise ScenarioError(f"{where}: field 'within': only with 'after'")
    else:
        after = _text(where, "after", raw["after"])
        if "within" in raw and not (action == "expect" and value == "console"):
            within = _number(where, "within", raw["within"], 0.001)
    for bound in ("by", "until"):
        if bound in fields and at is not None and fields[bound] < at:
            raise ScenarioError(f"{where}: field '{bound}': {fields[bound]:g} is before the step's own time ({at:g})")
    return Step(index, action, value, fields, at, after, within)


def parse(doc):
    if not isinstance(doc, dict):
        raise ScenarioError("the scenario must be a JSON object")
    unknown = sorted(set(doc) - {"image", "time_scale", "skip_idle", "steps", "comment"})
    if unknown:
        raise ScenarioError(f"unknown field '{unknown[0]}'")
    image = _one_of("scenario", "image", doc.get("image", "doorbell"), IMAGES)
    scale = _number("scenario", "time_scale", doc.get("time_scale", 0.01), 1e-6)
    if scale > 1:
        raise ScenarioError(f"scenario: field 'time_scale': at most 1, got {scale:g}")
    skip = doc.get("skip_idle", False)
    if not isinstance(skip, bool):
        raise ScenarioError(f"scenario: field 'skip_idle': expected true or false, got {json.dumps(skip)}")
    raw_steps = doc.get("steps")
    if not isinstance(raw_steps, list) or not raw_steps:
        raise ScenarioError("scenario: field 'steps': expected a non-empty list of steps")
    if len(raw_steps) > MAX_STEPS:
        raise ScenarioError(f"scenario: field 'steps': at most {MAX_STEPS} steps")
    steps = []
    previous_at = 0.0
    for i, raw in enumerate(raw_steps, 1):
        step = _step(i, raw, previous_at)
        if step.at is not None:
            previous_at = step.at
        steps.append(step)
    return Scenario(image, scale, skip, steps)


def load(path):
    """The checked scenario from a file; ScenarioError naming the file, step and field."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise ScenarioError(f"{path}: cannot read: {e}") from None
    try:
        doc = json.loads(text)
    except json.JSONDecodeError as e:
        raise ScenarioError(f"{path}: not JSON: {e}") from None
    except RecursionError:
        raise ScenarioError(f"{path}: nested too deep") from None
    try:
        return parse(doc)
    except ScenarioError as e:
        raise ScenarioError(f"{path}: {e}") from None
    except RecursionError:
        raise ScenarioError(f"{path}: nested too deep") from None

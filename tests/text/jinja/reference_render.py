"""Renders template/context pairs with Python's jinja2, configured the way chat
templates are rendered: trim_blocks and lstrip_blocks on, raise_exception
registered, nothing else added.

Usage: reference_render.py JOBS.json RESULTS.json
JOBS is a list of {"template": str, "context": object}; RESULTS receives, per
job, {"ok": true, "text": str} or {"ok": false, "error": str}.
"""
import json
import sys

import jinja2
from jinja2.exceptions import TemplateError


def raise_exception(message):
    raise TemplateError(message)


def render(job):
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True)
    env.globals["raise_exception"] = raise_exception
    try:
        template = env.from_string(job["template"])
        return {"ok": True, "text": template.render(**job["context"])}
    except Exception as e:  # every failure is compared only as "an error"
        return {"ok": False, "error": type(e).__name__ + ": " + str(e)}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        jobs = json.load(f)
    results = [render(job) for job in jobs]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main()

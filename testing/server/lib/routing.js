'use strict';
// Path templates ("/api/v1/users/{userId}") matched segment by segment against the raw,
// still percent-encoded path, so an encoded "/" stays inside its parameter.

class PathError extends Error {}

function compile(template) {
    if (template === '*')
        return { any: true, segments: [] };
    if (!template.startsWith('/'))
        throw new Error(`path template must start with "/": ${template}`);
    const parts = template.split('/').slice(1);
    const rest = parts.length > 0 && parts[parts.length - 1] === '*';
    if (rest)
        parts.pop();
    const segments = parts.map((part) => {
        const m = /^\{([A-Za-z_][A-Za-z0-9_]*)\}$/.exec(part);
        return m ? { param: m[1] } : { literal: part };
    });
    return { any: false, rest, segments };
}

function decodeSegment(raw) {
    try {
        return decodeURIComponent(raw);
    } catch {
        throw new PathError(`malformed percent-encoding in "${raw}"`);
    }
}

// Returns the decoded parameters by name, or null when the path does not fit.
function match(compiled, rawPath) {
    if (compiled.any)
        return {};
    const raw = rawPath.split('/').slice(1);
    if (compiled.rest ? raw.length < compiled.segments.length : raw.length !== compiled.segments.length)
        return null;
    const params = {};
    for (let i = 0; i < compiled.segments.length; ++i) {
        const seg = compiled.segments[i];
        if (seg.literal !== undefined) {
            if (raw[i] !== seg.literal)
                return null;
        } else {
            if (raw[i] === '')
                return null;
            params[seg.param] = decodeSegment(raw[i]);
        }
    }
    return params;
}

function methodMatches(pattern, method) {
    return pattern === '*' || pattern.toUpperCase() === method;
}

module.exports = { compile, match, methodMatches, decodeSegment, PathError };

// Stable port aliases and port metadata (see port_alias.h). Runs on the
// thread that registers or unregisters a backend's JACK ports, never on the
// JACK process thread.
#include "port_alias.h"
#include "jack_requests.h"
#include "port_name.h"

#include <jack/metadata.h>
#include <jack/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct port_alias_entry {
    port_alias_entry* next;
    jack_port_t* jack_port;
    int device_key;
    int instance; // 1 for the first live device of its name, then 2, 3, ...
    // The properties that the server took, removed again one by one: the
    // library removes all of a subject's properties at once by walking the
    // whole metadata store, which with hundreds of ports makes a teardown
    // take seconds.
    bool pretty_name_set;
    bool hardware_set;
    char device_name[port_alias_size];
    char alias[port_alias_size]; // the short alias that was set
};

namespace {

// Highest number tried for a device instance or a last-resort suffix.
constexpr int max_suffix = 9999;

const char* text_or_empty(const char* s)
{
    return s ? s : "";
}

bool same_device(const port_alias_entry* e, const port_alias_source* source)
{
    return e->device_key == source->device_key &&
           std::strncmp(e->device_name, text_or_empty(source->device_name), port_alias_size - 1) == 0;
}

bool same_name(const port_alias_entry* e, const port_alias_source* source)
{
    return std::strncmp(e->device_name, text_or_empty(source->device_name), port_alias_size - 1) == 0;
}

const port_alias_entry* alias_holder(const port_alias_registry* registry, const char* alias)
{
    for (const port_alias_entry* e = registry->head; e; e = e->next)
        if (std::strcmp(e->alias, alias) == 0)
            return e;
    return nullptr;
}

// The instance of the source's device: the one its other ports hold, or the
// smallest that no other live device of the same name holds.
int device_instance(const port_alias_registry* registry, const port_alias_source* source)
{
    for (const port_alias_entry* e = registry->head; e; e = e->next)
        if (same_device(e, source))
            return e->instance;
    for (int n = 1; n <= max_suffix; ++n) {
        bool held = false;
        for (const port_alias_entry* e = registry->head; e && !held; e = e->next)
            held = same_name(e, source) && e->instance == n;
        if (!held)
            return n;
    }
    return 0;
}

// "<kind>-<dir>-<device>-<port>" cut to 63 characters, then sanitised. The
// device name is left out when empty, or when the port name already starts
// with it as a whole word.
void format_base(const port_alias_source* source, bool capture, char (&base)[port_alias_size])
{
    const char* device = text_or_empty(source->device_name);
    const char* port = text_or_empty(source->port_name);
    size_t n = std::strlen(device);
    bool repeated = n > 0 && std::strncmp(port, device, n) == 0 && !port_name_char(port[n]);
    const char* dir = capture ? "in" : "out";
    if (n == 0 || repeated)
        std::snprintf(base, sizeof base, "%s-%s-%s", source->kind, dir, port);
    else
        std::snprintf(base, sizeof base, "%s-%s-%s-%s", source->kind, dir, device, port);
    port_name_sanitise(base);
}

// base, cut so that the suffixes fit, then the suffixes.
void compose(char (&alias)[port_alias_size], const char* base, const char* suffix)
{
    size_t tail = std::strlen(suffix);
    size_t head = std::strlen(base);
    if (head > port_alias_size - 1 - tail)
        head = port_alias_size - 1 - tail;
    std::memmove(alias, base, head);
    std::memcpy(alias + head, suffix, tail + 1);
}

port_alias_entry* find_entry(const port_alias_registry* registry, const jack_port_t* jack_port)
{
    for (port_alias_entry* e = registry->head; e; e = e->next)
        if (e->jack_port == jack_port)
            return e;
    return nullptr;
}

// Removes the properties that attaching the port set. The caller holds
// the request lock.
void remove_properties(const port_alias_entry* entry, jack_client_t* client, jack_port_t* jack_port)
{
    const jack_uuid_t uuid = jack_port_uuid(jack_port);
    if (entry->pretty_name_set)
        jack_remove_property(client, uuid, JACK_METADATA_PRETTY_NAME);
    if (entry->hardware_set)
        jack_remove_property(client, uuid, JACK_METADATA_HARDWARE);
}

// Unlinks the record of jack_port from the registry and returns it; null
// when there is none.
port_alias_entry* take_entry(port_alias_registry* registry, const jack_port_t* jack_port)
{
    port_alias_entry** link = &registry->head;
    while (*link && (*link)->jack_port != jack_port)
        link = &(*link)->next;
    port_alias_entry* entry = *link;
    if (entry)
        *link = entry->next;
    return entry;
}

int format_entry(const port_alias_registry* registry, const port_alias_source* source,
                 bool capture, port_alias_entry* entry)
{
    entry->device_key = source->device_key;
    std::snprintf(entry->device_name, sizeof entry->device_name, "%s",
                  text_or_empty(source->device_name));
    entry->instance = device_instance(registry, source);
    if (entry->instance == 0)
        return -ENAMETOOLONG;
    char base[port_alias_size];
    format_base(source, capture, base);

    char instance[16] = "";
    if (entry->instance > 1)
        std::snprintf(instance, sizeof instance, "-%d", entry->instance);
    compose(entry->alias, base, instance);
    const port_alias_entry* holder = alias_holder(registry, entry->alias);
    if (!holder)
        return 0;
    // Another port of the same device holds it: this port's number inside
    // the device tells the two apart. The plain alias stays with the port
    // that holds it and goes to the next that asks once it is free again,
    // so a port that is reopened gets back what it had.
    if (same_device(holder, source)) {
        char suffix[port_alias_size];
        std::snprintf(suffix, sizeof suffix, "-%.20s", text_or_empty(source->local_tag));
        port_name_sanitise(suffix);
        std::strncat(suffix, instance, sizeof suffix - std::strlen(suffix) - 1);
        compose(entry->alias, base, suffix);
        if (!alias_holder(registry, entry->alias))
            return 0;
    }

    char first[port_alias_size];
    std::memcpy(first, entry->alias, sizeof first);
    for (int n = 2; n <= max_suffix; ++n) {
        char last[16];
        std::snprintf(last, sizeof last, "-%d", n);
        compose(entry->alias, first, last);
        if (!alias_holder(registry, entry->alias))
            return 0;
    }
    return -ENAMETOOLONG;
}

// "<jack client>:<short alias>"; false when it does not fit JACK's limit.
bool full_alias(jack_client_t* client, const char* alias, char* full, size_t size)
{
    int n = std::snprintf(full, size, "%s:%s", jack_get_client_name(client), alias);
    return n > 0 && static_cast<size_t>(n) < size && n < jack_port_name_size();
}

// A full alias: a client name of at most jack_client_name_size() and a short
// alias of at most 63 characters.
constexpr size_t full_size = 256 + port_alias_size;

} // namespace

int port_alias_format(const port_alias_registry* registry, const port_alias_source* source,
                      bool capture, char (&alias)[port_alias_size])
{
    port_alias_entry entry{};
    int err = format_entry(registry, source, capture, &entry);
    std::memcpy(alias, entry.alias, sizeof alias);
    return err;
}

int port_alias_attach(port_alias_registry* registry, jack_client_t* client, jack_port_t* jack_port,
                      const port_alias_source* source)
{
    if (!registry || !client || !jack_port || !source || !source->kind)
        return -EINVAL;
    if (find_entry(registry, jack_port))
        return -EEXIST;
    auto* entry = static_cast<port_alias_entry*>(std::calloc(1, sizeof(port_alias_entry)));
    if (!entry)
        return -ENOMEM;
    // A capture port (ALSA to JACK) is a JACK output port.
    bool capture = (jack_port_flags(jack_port) & JackPortIsOutput) != 0;
    int err = format_entry(registry, source, capture, entry);
    char full[full_size];
    if (err == 0 && !full_alias(client, entry->alias, full, sizeof full))
        err = -ENAMETOOLONG;
    jack_request_guard hold(jack_request_mutex);
    if (err == 0)
        err = jack_port_set_alias(jack_port, full);
    if (err != 0) {
        std::free(entry);
        return err;
    }
    entry->jack_port = jack_port;
    entry->next = registry->head;
    registry->head = entry;

    // Metadata is a courtesy to the user's tools: a server that keeps none
    // refuses these, and the port works the same without them. The values
    // are data, not names, so ALSA's text goes in unchanged.
    jack_uuid_t uuid = jack_port_uuid(jack_port);
    if (!jack_uuid_empty(uuid)) {
        entry->pretty_name_set =
            source->port_name && source->port_name[0] &&
            jack_set_property(client, uuid, JACK_METADATA_PRETTY_NAME, source->port_name, nullptr) == 0;
        entry->hardware_set = source->hardware && source->hardware[0] &&
                              jack_set_property(client, uuid, JACK_METADATA_HARDWARE, source->hardware, nullptr) == 0;
    }
    return 0;
}

void port_alias_detach(port_alias_registry* registry, jack_client_t* client, jack_port_t* jack_port)
{
    if (!registry || !jack_port)
        return;
    port_alias_entry* entry = take_entry(registry, jack_port);
    if (!entry)
        return;
    if (client) {
        jack_request_guard hold(jack_request_mutex);
        remove_properties(entry, client, jack_port);
        char full[full_size];
        if (full_alias(client, entry->alias, full, sizeof full))
            jack_port_unset_alias(jack_port, full);
    }
    std::free(entry);
}

namespace {

// Forgets the port's record and removes the metadata it set, if any: all
// that the client's close leaves behind of a port.
void forget_before_client_close(port_alias_registry* registry, jack_client_t* client, jack_port_t* jack_port)
{
    if (port_alias_entry* entry = take_entry(registry, jack_port)) {
        jack_request_guard hold(jack_request_mutex);
        remove_properties(entry, client, jack_port);
        std::free(entry);
    }
    registry->last_left = jack_port;
}

} // namespace

void port_alias_unregister(port_alias_registry* registry, jack_client_t* client, jack_port_t* jack_port)
{
    if (registry && registry->left_to_client_close) {
        forget_before_client_close(registry, client, jack_port);
        return;
    }
    port_alias_detach(registry, client, jack_port);
    const unsigned since = latency_rounds.load(std::memory_order_acquire);
    {
        jack_request_guard hold(jack_request_mutex);
        jack_port_unregister(client, jack_port);
    }
    await_latency_round(since);
}

void port_alias_settle(port_alias_registry* registry, jack_client_t* client)
{
    if (!registry || !registry->last_left)
        return;
    jack_request_guard hold(jack_request_mutex);
    jack_port_unregister(client, registry->last_left);
    registry->last_left = nullptr;
}

void port_alias_clear(port_alias_registry* registry)
{
    if (!registry)
        return;
    while (port_alias_entry* e = registry->head) {
        registry->head = e->next;
        std::free(e);
    }
}

// What a test must give back even when an ending check cuts it short. An ending
// check leaves the test through the suite's jump point, past every destructor and
// release of the test function, so a test keeps what it must release in a state
// record owned by its fixture: the fixture's remover releases it after the test,
// however the test ended. The release must accept a partly filled state and may
// be called again after the test released things itself.
#pragma once

struct zelvandp_kernel_test_fixture;

using zelvandp_test_state_release = void (*)(zelvandp_kernel_test_fixture *kfix, void *state);
using zelvandp_test_state_delete = void (*)(void *state);

// Attaches a state to the fixture (one per test); returns it.
void *zelvandp_kernel_fixture_attach_state(zelvandp_kernel_test_fixture *kfix, void *state,
                                           zelvandp_test_state_release release,
                                           zelvandp_test_state_delete destroy);

// A value-initialised T owned by the fixture, released with `Release` by the
// remover, then deleted once the backend is gone (listeners may point at it).
template <typename T, void (*Release)(zelvandp_kernel_test_fixture *, T *)>
T *zelvandp_kernel_test_state(zelvandp_kernel_test_fixture *kfix)
{
    T *state = new T{};
    zelvandp_kernel_fixture_attach_state(
        kfix, state,
        [](zelvandp_kernel_test_fixture *f, void *p) { Release(f, static_cast<T *>(p)); },
        [](void *p) { delete static_cast<T *>(p); });
    return state;
}

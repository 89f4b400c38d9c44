#pragma once
// What an inertial sensor chip senses: the true motion of the body it is mounted on, in the sensor's
// own axes. A source is asked in increasing time order.
namespace sim {

struct ImuTruth {
    double gyro_dps[3] = {0, 0, 0};   // angular rate about X, Y, Z, degrees per second
    double accel_g[3] = {0, 0, 1.0};  // specific force along X, Y, Z, in g (level and still: +1 g on Z)
    double temp_c = 25.0;
};

class ImuSource {
  public:
    virtual ~ImuSource() = default;
    virtual ImuTruth truth_at(double t_seconds) = 0;
};

// A still, level sensor, or any fixed attitude and rate.
class ConstantImuSource : public ImuSource {
  public:
    ConstantImuSource() = default;
    explicit ConstantImuSource(const ImuTruth& t) : truth_(t) {}
    void set(const ImuTruth& t) { truth_ = t; }
    ImuTruth truth_at(double) override { return truth_; }

  private:
    ImuTruth truth_{};
};

}  // namespace sim
